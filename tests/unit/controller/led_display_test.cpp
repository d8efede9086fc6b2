// LED displays: the display frame byte for byte, the overlay mirror, cumulative counters and the
// countdown tasks of an LED port, on pseudo-terminal ports built by LoadSerial.
#include "controller/logic/serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "common/clock.h"
#include "controller/app/state.h"
#include "tests/unit/controller/serial_test_pty.h"

using serial_test::Bytes;
using serial_test::FakeSerialDevice;
using serial_test::Hex;
using namespace std::chrono_literals;

namespace {

// One second of clock time is 100 ms here, so countdowns step ten times a second.
constexpr double kClockSpeed = 10;
constexpr std::size_t kFrameSize = 13;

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
      while (!stop_) {
        if (auto msg = app::Chanwebsokemsg.take_for(20ms)) {
          std::lock_guard<std::mutex> lock(mu_);
          messages_.push_back(*msg);
        }
      }
    });
  }
  void Stop() {
    stop_ = true;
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
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

class LedDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::Clock::set_speed(kClockSpeed);
    std::string dir = serial_test::TempDir();
    auto& ports = app::SettingModel.SerialSettings;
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
  // The countdown tasks run on after the tests; with their counters gone they stop using the
  // overlay queue, which the program's exit destroys.
  static void TearDownTestSuite() {
    for (std::int64_t k = 0; k < kCountdownDisplays; ++k) mapLEDModbuMaxCount.erase("0_" + std::to_string(k));
    std::this_thread::sleep_for(300ms);
    overlay_.Stop();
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
  EXPECT_EQ(Hex(device.WaitBytes(kFrameSize, 2s)), Hex(FromHex("0210000600020400000019bd0b")));

  Serial_LEDDisplayData(kPlainPort, 7, 2, 0);
  EXPECT_EQ(ShownValues(device.WaitBytes(2 * kFrameSize, 2s), 2), (std::vector<std::string>{"25", "7"}));
  EXPECT_EQ(overlay_.Wait(R"("DataType":1,)", 2, 100ms).size(), 1u) << "no mirror unless asked for";
}

TEST_F(LedDisplay, CumulativeNumbersAddUpOnOneCounterForDisplaysZeroAndOne) {
  FakeSerialDevice& device = *devices_[kPlainPort];
  device.Clear();
  Serial_LEDCumulativeNumber(kPlainPort, 5, 0, 0);
  Serial_LEDCumulativeNumber(kPlainPort, 5, 0, 0);
  Serial_LEDCumulativeNumber(kPlainPort, -1, 1, 0);
  EXPECT_EQ(ShownValues(device.WaitBytes(3 * kFrameSize, 2s), 1), (std::vector<std::string>{"5", "10", "9"}));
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
  Serial_LEDCountdownInSeconds(kLedPort, 2, 0);  // display 1: counted down by one task only
  auto mirrored = overlay_.Wait(R"({"DataTag":"2","DataType":0,)", 5, 3s);
  ASSERT_GE(mirrored.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(mirrored[k], R"({"DataTag":"2","DataType":0,"DataValue":)" + std::to_string(std::max(3 - k, 0)) + "}");
  }
  auto chunks = device.WaitChunks(10, 2s);
  Bytes stream;
  std::vector<serial_test::SteadyTime> shown_at;  // arrival of each frame for display 2
  for (const auto& c : chunks) {
    for (std::size_t at = 0; at + kFrameSize <= c.bytes.size(); at += kFrameSize) {
      if (c.bytes[at] == 2) shown_at.push_back(c.at);
    }
    stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
  }
  for (std::size_t k = 1; k < shown_at.size(); ++k) {
    EXPECT_GE(shown_at[k] - shown_at[k - 1], 90ms) << "one step per second of clock time, step " << k;
  }
  auto on2 = ShownValues(stream, 2), on1 = ShownValues(stream, 1);
  ASSERT_GE(on2.size(), 5u);
  ASSERT_GE(on1.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(on2.begin(), on2.begin() + 5), (std::vector<std::string>{"3", "2", "1", "0", "0"}));
  EXPECT_EQ(std::vector<std::string>(on1.begin(), on1.begin() + 4), (std::vector<std::string>{"2", "1", "0", "0"}));

  // Seconds added while it runs extend it.
  Serial_LEDCountdownInSeconds(kLedPort, 2, 2);
  auto extended = overlay_.Wait(R"({"DataTag":"2","DataType":0,"DataValue":2})", 1, 2s);
  EXPECT_EQ(extended.size(), 1u);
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
