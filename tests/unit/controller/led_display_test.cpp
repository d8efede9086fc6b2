// LED displays: the display frame byte for byte, the overlay mirror, cumulative counters and the
// countdown of an LED port, on pseudo-terminal ports built by LoadSerial, with the clock in manual
// mode: the countdown steps and the writers' pacing move only when the test advances it.
#include "controller/logic/serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "common/clock.h"
#include "controller/app/state.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace logic;

using serial_test::Bytes;
using serial_test::FakeSerialDevice;
using serial_test::Hex;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFrameSize = 13;
// The ports' SerialIntervalTime: the gap the writers keep between frames.
constexpr auto kFrameGap = 1ms;
// Ends the collector's task; never a real overlay message.
constexpr const char* kStopCollecting = "stop collecting";

enum Port : std::int64_t { kLedPort, kPlainPort, kPortCount };

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t k = 0; k + 1 < hex.size(); k += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
  return out;
}

// Collects everything put on the overlay queue while the tests run.
class OverlayCollector {
 public:
  void Start() {
    thread_ = std::thread([this] {
      while (auto msg = app::Chanwebsokemsg.take()) {
        if (*msg == kStopCollecting) return;
        std::lock_guard<std::mutex> lock(mu_);
        messages_.push_back(*msg);
      }
    });
  }
  void Stop() {
    app::Chanwebsokemsg.put(kStopCollecting);
    thread_.join();
  }
  // Messages that contain `part`, once there are `n` of them or the time is up.
  std::vector<std::string> Wait(const std::string& part, std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<std::string> found;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& m : messages_) {
          if (m.find(part) != std::string::npos) found.push_back(m);
        }
      }
      if (found.size() >= n || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

class LedDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::Clock::SetManual();
    std::string dir = serial_test::TempDir();
    auto& ports = app::MutableSettingModel().SerialSettings;
    for (std::int64_t p = 0; p < kPortCount; ++p) {
      devices_[p] = std::make_unique<FakeSerialDevice>(dir + "/led" + std::to_string(p));
      model::SerialSettingModel e;
      e.SerialDesc = "led" + std::to_string(p);
      e.SerialPortNumber = devices_[p]->link();
      e.BaudRate = 9600;
      e.DataBit = 8;
      e.SerialIntervalTime = 1;
      e.SerialType = p == kLedPort ? 4 : 99;
      ports.push_back(e);
    }
    LoadSerial();
    overlay_.Start();
  }
  // The countdown task sleeps on after the tests, until the program's exit.
  static void TearDownTestSuite() {
    for (std::int64_t k = 0; k < kCountdownDisplays; ++k) mapLEDModbuMaxCount.erase("0_" + std::to_string(k));
    overlay_.Stop();
  }

  // The first `count` bytes that reach `device`. The writer waits kFrameGap of clock time before
  // each frame after the first, so time is moved on whenever a task waits for it.
  static Bytes WaitFrames(FakeSerialDevice& device, std::size_t count) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      Bytes got = device.WaitBytes(count, 10ms);
      if (got.size() >= count) return got;
      if (common::Clock::Waiters() > 0) common::Clock::Advance(kFrameGap);
    }
    return device.WaitBytes(count, 0ms);
  }

  // One step of the countdown: a second of clock time, then the step's `frames` reach `device`
  // (their gaps moved on by WaitFrames), and the countdown task sleeps again.
  static Bytes CountdownStep(FakeSerialDevice& device, std::size_t frames) {
    common::Clock::Advance(1s);
    Bytes shown = WaitFrames(device, frames * kFrameSize);
    EXPECT_TRUE(common::Clock::AwaitWaiters(1));
    return shown;
  }

  // The frames that arrived on a port, split by display address, each as "<address>:<value>".
  static std::vector<std::string> ShownValues(const Bytes& stream, std::uint8_t address) {
    std::vector<std::string> shown;
    for (std::size_t at = 0; at + kFrameSize <= stream.size(); at += kFrameSize) {
      if (stream[at] != address) continue;
      std::uint32_t v = (stream[at + 7] << 24) | (stream[at + 8] << 16) | (stream[at + 9] << 8) | stream[at + 10];
      shown.push_back(std::to_string(v));
    }
    return shown;
  }

  static inline std::unique_ptr<FakeSerialDevice> devices_[kPortCount];
  static inline OverlayCollector overlay_;
};

TEST_F(LedDisplay, FrameBytes) {
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case { std::int64_t modbusno, value; std::string hex; } cases[] = {
      {1, 25, "0110000600020400000019b24f"},
      {0, 25, "0110000600020400000019b24f"},   // display 0 is display 1
      {3, 0x12345678, "03100006000204123456780309"},
      {255, kMax, "ff100006000204ffffffff45fa"},
      {255, kMax + 1, "ff100006000204ffffffff45fa"},  // beyond the display: its largest value
      {1, -5, "01100006000204000000007385"},          // below zero: shows 0
      {256, 1, ""},                                   // no such address
      {-1, 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(LEDDisplayFrame(c.modbusno, c.value)), Hex(FromHex(c.hex))) << c.modbusno << " " << c.value;
}

TEST_F(LedDisplay, ShownValueIsMirroredFirstThenSentToTheDisplay) {
  FakeSerialDevice& device = *devices_[kPlainPort];
  device.Clear();
  Serial_LEDDisplayData(kPlainPort, 25, 2, 1);
  auto mirrored = overlay_.Wait(R"("DataType":1,)", 1, 1s);
  ASSERT_EQ(mirrored, (std::vector<std::string>{R"({"DataTag":"2","DataType":1,"DataValue":25})"}));
  EXPECT_EQ(Hex(WaitFrames(device, kFrameSize)), Hex(FromHex("0210000600020400000019bd0b")));

  Serial_LEDDisplayData(kPlainPort, 7, 2, 0);
  EXPECT_EQ(ShownValues(WaitFrames(device, 2 * kFrameSize), 2), (std::vector<std::string>{"25", "7"}));
  EXPECT_EQ(overlay_.Wait(R"("DataType":1,)", 2, 100ms).size(), 1u) << "no mirror unless asked for";
}

TEST_F(LedDisplay, CumulativeNumbersAddUpOnOneCounterForDisplaysZeroAndOne) {
  FakeSerialDevice& device = *devices_[kPlainPort];
  device.Clear();
  Serial_LEDCumulativeNumber(kPlainPort, 5, 0, 0);
  Serial_LEDCumulativeNumber(kPlainPort, 5, 0, 0);
  Serial_LEDCumulativeNumber(kPlainPort, -1, 1, 0);
  EXPECT_EQ(ShownValues(WaitFrames(device, 3 * kFrameSize), 1), (std::vector<std::string>{"5", "10", "9"}));
  EXPECT_EQ(mapLEDModbuMaxCount.get("1_1"), 9);
  EXPECT_FALSE(mapLEDModbuMaxCount.get("1_0"));
}

TEST_F(LedDisplay, DisplayOnAPortWithoutConfigurationStillMirrors) {
  Serial_LEDDisplayData(7, 3, 0, 1);
  EXPECT_EQ(overlay_.Wait(R"("DataType":7,)", 1, 1s), (std::vector<std::string>{R"({"DataTag":"1","DataType":7,"DataValue":3})"}));
}

TEST_F(LedDisplay, CountdownShowsEverySecondDownToZeroAndStaysThere) {
  FakeSerialDevice& device = *devices_[kLedPort];
  device.Clear();
  Serial_LEDCountdownInSeconds(kLedPort, 3, 2);
  Serial_LEDCountdownInSeconds(kLedPort, 2, 0);  // display 1: counted down by one step only
  const std::string display2 = R"({"DataTag":"2","DataType":0,)";
  EXPECT_TRUE(overlay_.Wait(display2, 1, 50ms).empty()) << "nothing shown before the second is up";
  Bytes stream;
  for (std::size_t step = 1; step <= 5; ++step) stream = CountdownStep(device, 2 * step);  // displays 1 and 2

  auto mirrored = overlay_.Wait(display2, 5, 2s);
  ASSERT_EQ(mirrored.size(), 5u) << "exactly one showing per second";
  for (int k = 0; k < 5; ++k) EXPECT_EQ(mirrored[k], display2 + R"("DataValue":)" + std::to_string(std::max(3 - k, 0)) + "}");
  EXPECT_EQ(ShownValues(stream, 1), (std::vector<std::string>{"2", "1", "0", "0", "0"}));
  EXPECT_EQ(ShownValues(stream, 2), (std::vector<std::string>{"3", "2", "1", "0", "0"}));

  // Seconds added while it runs extend it.
  Serial_LEDCountdownInSeconds(kLedPort, 2, 2);
  stream = CountdownStep(device, 12);
  EXPECT_EQ(ShownValues(stream, 2).back(), "2");
  EXPECT_EQ(overlay_.Wait(display2, 6, 2s).back(), display2 + R"("DataValue":2})");
}

TEST_F(LedDisplay, CountersStopAtTheEndsOfTheirRange) {
  constexpr auto kTop = std::numeric_limits<std::int64_t>::max();
  constexpr auto kBottom = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(AddLEDCounter("6_1", kTop), kTop);
  EXPECT_EQ(AddLEDCounter("6_1", kTop), kTop);
  EXPECT_EQ(AddLEDCounter("6_1", -1), kTop - 1);
  EXPECT_EQ(AddLEDCounter("6_2", kBottom), kBottom);
  EXPECT_EQ(AddLEDCounter("6_2", -5), kBottom);
}

TEST_F(LedDisplay, ConcurrentChangesAreNeverLost) {
  constexpr int kThreads = 8, kAdds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int k = 0; k < kAdds; ++k) Serial_LEDCountdownInSeconds(5, 1, 3);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mapLEDModbuMaxCount.get("5_3"), kThreads * kAdds);
}

}  // namespace
