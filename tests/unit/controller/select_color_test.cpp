// Colour selection: hex colours, the L*a*b* similarity, the nearest colour, the sensor reply, and
// whole selections against a pseudo-terminal sensor on the manual clock, with the keys recorded.
#include "controller/logic/select_color.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace logic;
using namespace std::chrono_literals;
using common::Clock;
using serial_test::Bytes;
using serial_test::FakeSerialDevice;
using serial_test::OutputTap;

namespace {

Bytes Frame(const std::string& hex) { return pubcode::HexToBytes(hex + pubcode::ModbusCRC(hex)); }
// The sensor's answer: five registers, the low bytes of the first three being red, green, blue.
Bytes SensorReply(int r, int g, int b) {
  char hex[64];
  std::snprintf(hex, sizeof hex, "01030a00%02x00%02x00%02x00000000", r, g, b);
  return Frame(hex);
}

TEST(ColorHex, ParsesSixDigitsAfterTheHashInEitherCase) {
  struct Case { const char* text; bool ok; Rgb color; } cases[] = {
      {"#FF0000", true, {255, 0, 0}},  {"#00ff7f", true, {0, 255, 127}}, {"#aBcDeF", true, {0xab, 0xcd, 0xef}},
      {"#000000", true, {0, 0, 0}},    {"FF0000", false, {}},            {"#FF000", false, {}},
      {"#FF00000", false, {}},         {"#GG0000", false, {}},           {"", false, {}},
      {"#", false, {}},                {"# FF000", false, {}},           {"#FF00 0", false, {}},
  };
  for (const auto& c : cases) {
    Rgb out{1, 2, 3};
    common::Status parsed = ParseColorHex(c.text, out);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.color) << c.text;
    } else {
      EXPECT_EQ(out, (Rgb{1, 2, 3})) << "a bad text leaves the colour alone: " << c.text;
      EXPECT_FALSE(parsed.message().empty()) << c.text;
    }
  }
  EXPECT_EQ(ColorHexLower({0xfa, 0x0a, 0x0a}), "#fa0a0a");
  EXPECT_EQ(ColorHexUpper({0xfa, 0x0a, 0x0a}), "#FA0A0A");
}

TEST(ColorSimilarity, Cie76DistanceOverOneHundredClamped) {
  struct Case { Rgb a, b; double similarity; } cases[] = {
      {{12, 200, 99}, {12, 200, 99}, 1.0},
      {{0, 0, 0}, {255, 255, 255}, 0.0},          // L* 0 and 100.000004: just past 100, clamped
      {{0, 0, 0}, {128, 128, 128}, 0.4641498},    // grey: L* = 116 (0.2158605)^(1/3) − 16 = 53.585
      {{250, 10, 10}, {255, 0, 0}, 0.9607351},
      {{255, 0, 0}, {0, 255, 0}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(ColorSimilarity(c.a, c.b), c.similarity, 1e-6) << ColorHexLower(c.a) << " " << ColorHexLower(c.b);
    EXPECT_DOUBLE_EQ(ColorSimilarity(c.a, c.b), ColorSimilarity(c.b, c.a));
  }
}

TEST(NearestColor, MostSimilarWinsAndTheEarlierOnATie) {
  const std::vector<NamedColor> candidates = {{"红", {255, 0, 0}}, {"蓝", {0, 0, 255}}, {"红2", {255, 0, 0}}};
  ColorMatch match = NearestColor({250, 10, 10}, candidates);
  EXPECT_EQ(match.position, 0);
  EXPECT_NEAR(match.similarity, 0.9607351, 1e-6);
  EXPECT_EQ(NearestColor({10, 10, 240}, candidates).position, 1);
  // Black is 0 % like both red and blue: the first one stays.
  EXPECT_EQ(NearestColor({0, 0, 0}, {{"蓝", {0, 0, 255}}, {"红", {255, 0, 0}}}).position, 0);
  EXPECT_EQ(NearestColor({1, 2, 3}, {}).position, -1);
}

TEST(SensorReply, ColourFromBytesFourSixEightAndBrokenRepliesHandled) {
  Bytes badCrc = SensorReply(250, 10, 10);
  badCrc.back() ^= 0x01;
  Bytes withTail = SensorReply(1, 2, 3);
  withTail.push_back(0x55);
  struct Case { const char* what; Bytes reply; bool ok; Rgb color; } cases[] = {
      {"whole reply", SensorReply(250, 10, 10), true, {250, 10, 10}},
      {"trailing byte after a whole reply", withTail, true, {1, 2, 3}},
      {"silent", {}, true, {0, 0, 0}},
      {"first two bytes only", {0x01, 0x03}, true, {0, 0, 0}},
      {"cut after the red byte", {0x01, 0x03, 0x0a, 0x00, 0xfa, 0x00}, true, {250, 0, 0}},
      {"cut after the blue byte", {0x01, 0x03, 0x0a, 0x00, 0xfa, 0x00, 0x0b, 0x00, 0x0c}, true, {250, 11, 12}},
      {"wrong CRC", badCrc, false, {}},
      {"exception reply", Frame("018302"), false, {}},
  };
  for (const auto& c : cases) {
    Rgb color{7, 7, 7};
    EXPECT_EQ(SensorColor(c.reply, color).ok(), c.ok) << c.what;
    if (c.ok) EXPECT_EQ(color, c.color) << c.what;
  }
}

TEST(SelectorTarget, LastEntryOfTheNameOrZero) {
  std::vector<model::ColorModel> colors = {{"#FF0000", "红", 0}, {"#00FF00", "绿", 0}, {"#FF0000", "红", 0}};
  EXPECT_EQ(SelectorTarget(colors, "红"), 2);
  EXPECT_EQ(SelectorTarget(colors, "绿"), 1);
  EXPECT_EQ(SelectorTarget(colors, "颜色0"), 0);
  EXPECT_EQ(SelectorTarget({}, "红"), 0);
}

TEST(ColorCandidates, EntriesThatDoNotParseAreReportedAndLeftOut) {
  OutputTap out(1);
  auto candidates = ColorCandidates({{"#FF0000", "红", 0}, {"red", "坏", 0}, {"#0000fF", "蓝", 0}});
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].name, "红");
  EXPECT_EQ(candidates[1].name, "蓝");
  EXPECT_EQ(candidates[1].color, (Rgb{0, 0, 255}));
  EXPECT_EQ(out.Text(), "错误: 无法解析颜色 red: 格式应为 #RRGGBB\n");
}

// --- whole selections ---

struct KeyCall {
  std::string key;
  std::int64_t count;
  std::chrono::milliseconds at;  // clock time since the selection started
  bool operator==(const KeyCall&) const = default;
};
std::ostream& operator<<(std::ostream& os, const KeyCall& k) {
  return os << k.key << "/" << k.count << "@" << k.at.count();
}

enum Port : std::int64_t { kSensor, kClosed };

class SelectColorRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Clock::SetManual();
    dir_ = serial_test::TempDir();
    sensor_ = std::make_unique<FakeSerialDevice>(dir_ + "/sensor");
    auto& settings = app::MutableSettingModel();
    settings.SerialSettings.resize(2);
    settings.SerialSettings[kSensor].SerialPortNumber = sensor_->link();
    settings.SerialSettings[kSensor].BaudRate = 9600;
    settings.SerialSettings[kSensor].DataBit = 8;
    settings.SeletColorModels = {{"#00FF00", "绿", 0}, {"#0000ff", "蓝", 0}, {"#FF0000", "红", 0}, {"#F00", "坏", 0}};
    std::shared_ptr<platform::SerialPort> port;
    ASSERT_TRUE(platform::OpenSerialPort(sensor_->link(), 9600, 8, port).ok());
    SerialsMaps.set(kSensor, port);
  }

  void SetUp() override { sensor_->Clear(); }

  // Starts a selection on its own thread, recording the keys it executes.
  void Start(std::int64_t port = kSensor) {
    done_ = false;
    started_ = Clock::now();
    thread_ = std::thread([this, port] {
      SelectColorWith(port, [this](const std::string& key, std::int64_t count) {
        std::lock_guard<std::mutex> lock(mu_);
        keys_.push_back({key, count, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_)});
      });
      done_ = true;
    });
  }

  // Plays the sensor: takes the request, answers with `reply` (nothing when empty) and lets the
  // settling pause pass. The answer is in the port's input before the selection reads.
  // `earlier`: bytes the sensor received before this request.
  void Answer(const Bytes& reply, std::size_t earlier = 0) {
    Bytes received = sensor_->WaitBytes(earlier + 8, 5s);
    Bytes request(received.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, received.size())), received.end());
    ASSERT_EQ(request, Bytes(kColorSensorRequest.begin(), kColorSensorRequest.end())) << serial_test::Hex(request);
    ASSERT_TRUE(Clock::AwaitWaiters(1)) << "no settling pause after the request";
    if (!reply.empty()) {
      sensor_->WriteFromDevice(reply);
      ASSERT_TRUE(InputArrives(reply.size()));
    }
    Clock::Advance(kSensorSettle);
  }

  // Moves the clock through every pause until the selection ends; true when it did.
  bool Finish() {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done_ && std::chrono::steady_clock::now() < limit) {
      if (Clock::Waiters() > 0) {
        Clock::Advance(kSelectorStepPause);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    if (thread_.joinable() && done_) thread_.join();
    return done_;
  }

  void TearDown() override {
    if (!thread_.joinable()) return;
    while (!done_) {
      Clock::Advance(10s);
      std::this_thread::sleep_for(1ms);
    }
    thread_.join();
  }

  // Waits (real time) until the port under test has `count` bytes waiting to be read.
  static bool InputArrives(std::size_t count) {
    int fd = ::open(sensor_->link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const auto limit = std::chrono::steady_clock::now() + 5s;
    int waiting = 0;
    while (ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) < count &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    ::close(fd);
    return static_cast<std::size_t>(waiting) >= count;
  }

  std::vector<KeyCall> Keys() {
    std::lock_guard<std::mutex> lock(mu_);
    return keys_;
  }

  static inline std::string dir_;
  static inline std::unique_ptr<FakeSerialDevice> sensor_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  Clock::time_point started_;
  std::mutex mu_;
  std::vector<KeyCall> keys_;  // guarded by mu_
};

TEST_F(SelectColorRun, StepsUpToTheMatchedColourWithPausesAndPrintsTheResult) {
  CurSelectColorIndex = 0;
  OutputTap out(1);
  Start();
  Answer(SensorReply(250, 10, 10));
  ASSERT_TRUE(Finish());
  const std::vector<KeyCall> expected = {{"2", 0, 50ms}, {"2", 0, 1550ms}, {"B", 0, 4550ms}, {"A", 0, 6050ms}};
  EXPECT_EQ(Keys(), expected);
  EXPECT_EQ(CurSelectColorIndex, 2);
  const std::string text = out.Text();
  EXPECT_NE(text.find("上行" + pubcode::BytesToHex(SensorReply(250, 10, 10)) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("错误: 无法解析颜色 #F00: 格式应为 #RRGGBB\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n#fa0a0a\n"), std::string::npos) << text;
  EXPECT_NE(text.find("结果: #fa0a0a → 最相似: 红        #FF0000 (相似度: 96.1%)\n\n"), std::string::npos) << text;
}

TEST_F(SelectColorRun, StepsDownWithRepetitionCountOneAndStaysPutOnTheSamePosition) {
  CurSelectColorIndex = 2;
  Start();
  Answer(SensorReply(5, 5, 240));  // blue, position 1
  ASSERT_TRUE(Finish());
  std::vector<KeyCall> expected = {{"1", 1, 50ms}, {"B", 0, 3050ms}, {"A", 0, 4550ms}};
  EXPECT_EQ(Keys(), expected);
  EXPECT_EQ(CurSelectColorIndex, 1);

  keys_.clear();
  Start();
  Answer(SensorReply(0, 0, 255));
  ASSERT_TRUE(Finish());
  expected = {{"B", 0, 50ms}, {"A", 0, 1550ms}};
  EXPECT_EQ(Keys(), expected);
  EXPECT_EQ(CurSelectColorIndex, 1);
}

// Silent, cut short or corrupt: the read ends by the clock or by the reply's own length, the
// colour comes from what is usable, and the selection carries on.
TEST_F(SelectColorRun, MissingShortOrCorruptRepliesEndTheReadAndTheSelectionProceeds) {
  Bytes corrupt = SensorReply(0, 0, 255);
  corrupt[6] ^= 0xff;
  struct Case { const char* what; Bytes reply; bool waitsForTheClock; const char* measured; } cases[] = {
      {"silent", {}, true, "#000000"},
      {"cut short", {0x01, 0x03, 0x0a, 0x00, 0xfa, 0x00}, true, "#fa0000"},
      {"corrupt", corrupt, false, "#000000"},
      {"exception", Frame("018304"), false, "#000000"},
  };
  for (const auto& c : cases) {
    CurSelectColorIndex = 0;
    keys_.clear();
    OutputTap out(1);
    Start();
    Answer(c.reply);
    if (c.waitsForTheClock) {
      std::this_thread::sleep_for(30ms);
      EXPECT_TRUE(Keys().empty()) << c.what << ": the read gave up before its time ran out on the clock";
      Clock::Advance(kSensorReplyWait);
    }
    ASSERT_TRUE(Finish()) << c.what;
    const std::string text = out.Text();
    EXPECT_NE(text.find("上行" + pubcode::BytesToHex(c.reply) + "\n"), std::string::npos) << c.what << text;
    EXPECT_NE(text.find("结果: " + std::string(c.measured) + " → "), std::string::npos) << c.what << text;
    ASSERT_FALSE(Keys().empty()) << c.what;
    EXPECT_EQ(Keys().back().key, "A") << c.what;
  }
}

TEST_F(SelectColorRun, ALateAnswerToAnEarlierRequestIsNotTakenForThisOne) {
  CurSelectColorIndex = 2;
  sensor_->WriteFromDevice(SensorReply(0, 0, 255));
  ASSERT_TRUE(InputArrives(15));
  OutputTap out(1);
  Start();
  Answer(SensorReply(250, 10, 10));
  ASSERT_TRUE(Finish());
  EXPECT_NE(out.Text().find("结果: #fa0a0a → "), std::string::npos) << out.Text();
  EXPECT_EQ(CurSelectColorIndex, 2);
}

TEST_F(SelectColorRun, NoOpenPortDoesNothing) {
  Start(kClosed);
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(Keys().empty());
  EXPECT_TRUE(sensor_->WaitBytes(1, 20ms).empty());
}

// Selections meet at one selector: the second one waits until the first has stepped it and
// only then asks the sensor, starting from where the first one left the selector.
TEST_F(SelectColorRun, SecondSelectionWaitsForTheFirst) {
  CurSelectColorIndex = 0;
  Start();
  Answer(SensorReply(250, 10, 10));  // red: 0 -> 2
  ASSERT_TRUE(Clock::AwaitWaiters(1));

  std::atomic<bool> secondDone{false};
  std::vector<std::string> secondKeys;
  std::thread second([&] {
    SelectColorWith(kSensor, [&](const std::string& key, std::int64_t) { secondKeys.push_back(key); });
    secondDone = true;
  });
  EXPECT_EQ(sensor_->WaitBytes(16, 100ms).size(), 8u) << "the second request went out while the selector moved";
  ASSERT_TRUE(Finish());
  EXPECT_EQ(CurSelectColorIndex, 2);

  Answer(SensorReply(0, 0, 250), 8);  // blue: 2 -> 1
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!secondDone && std::chrono::steady_clock::now() < limit) {
    if (Clock::Waiters() > 0) Clock::Advance(kSelectorStepPause);
    std::this_thread::sleep_for(1ms);
  }
  second.join();
  EXPECT_EQ(secondKeys, (std::vector<std::string>{"1", "B", "A"}));
  EXPECT_EQ(CurSelectColorIndex, 1);
}

}  // namespace
