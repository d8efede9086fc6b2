// The lottery light: its frames byte for byte, counts the frame cannot carry, and a whole run on a
// pseudo-terminal strip on the manual clock, each pause checked to the millisecond.
#include "controller/logic/LotteryLight.h"

#include <gtest/gtest.h>

#include <atomic>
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
using serial_test::Hex;
using serial_test::OutputTap;

namespace {

Bytes FromHex(const std::string& hex) { return pubcode::HexToBytes(hex); }

const std::string kHeader = "dd55ee000000010099010000";

TEST(LotteryFrames, ByteForByte) {
  EXPECT_EQ(Hex(LotteryFlashFrame(true)), Hex(FromHex(kHeader + "0003" "00ff" "ffffff" "aabb")));
  EXPECT_EQ(Hex(LotteryFlashFrame(false)), Hex(FromHex(kHeader + "0003" "00ff" "000000" "aabb")));

  struct Case { std::int64_t step, count; std::string body; } cases[] = {
      {0, 1, "0003" "0001" "ffffff"},
      {0, 3, "0009" "0001" "ffffff" "000000" "000000"},
      {2, 3, "0009" "0001" "000000" "000000" "ffffff"},
      {1, 86, "0102" "0001" "000000" "ffffff" + std::string(84 * 6, '0')},  // 258 bytes: high byte used
  };
  for (const auto& c : cases) {
    auto frame = LotteryRunFrame(c.step, c.count);
    ASSERT_TRUE(frame) << c.step << " of " << c.count;
    EXPECT_EQ(Hex(*frame), Hex(FromHex(kHeader + c.body + "aabb"))) << c.step << " of " << c.count;
  }
}

// The length field is 16 bits: the most lights it can describe is 21845 (65535 bytes).
TEST(LotteryFrames, CountsTheLengthFieldCannotCarryGiveNoFrame) {
  auto largest = LotteryRunFrame(kMaxLotteryLights - 1, kMaxLotteryLights);
  ASSERT_TRUE(largest);
  ASSERT_EQ(largest->size(), 12u + 4 + 65535 + 2);
  EXPECT_EQ((*largest)[12], 0xff);
  EXPECT_EQ((*largest)[13], 0xff);
  EXPECT_EQ(Hex(Bytes(largest->end() - 5, largest->end())), "ff ff ff aa bb");

  struct Case { std::int64_t step, count; } refused[] = {
      {0, 0}, {0, -1}, {0, kMaxLotteryLights + 1}, {0, std::numeric_limits<std::int64_t>::max()},
      {3, 3}, {-1, 3}};
  for (const auto& c : refused) EXPECT_FALSE(LotteryRunFrame(c.step, c.count)) << c.step << " of " << c.count;
}

class LotteryRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Clock::SetManual();
    dir_ = serial_test::TempDir();
    strip_ = std::make_unique<FakeSerialDevice>(dir_ + "/strip");
    auto& entry = app::MutableSettingModel().SerialSettings.emplace_back();
    entry.SerialPortNumber = strip_->link();
    entry.BaudRate = 115200;
    entry.DataBit = 8;
    std::shared_ptr<platform::SerialPort> port;
    ASSERT_TRUE(platform::OpenSerialPort(strip_->link(), 115200, 8, port).ok());
    SerialsMaps.set(0, port);
  }

  static inline std::string dir_;
  static inline std::unique_ptr<FakeSerialDevice> strip_;
};

// Six flash frames 200 ms apart, then one running-light frame a second, the last one lighting
// position 2. Each pause is checked exactly: a millisecond short of it the run still sleeps.
TEST_F(LotteryRun, FlashesThenRunsTheLightWithItsPauses) {
  const Bytes on = LotteryFlashFrame(true), off = LotteryFlashFrame(false);
  struct Step { Bytes frame; std::chrono::milliseconds pause; };
  std::vector<Step> steps;
  for (int i = 0; i < 3; ++i) {
    steps.push_back({on, 200ms});
    steps.push_back({off, 200ms});
  }
  for (std::int64_t i = 0; i < 3; ++i) steps.push_back({*LotteryRunFrame(i, 3), 1000ms});
  ASSERT_EQ(Hex(steps.back().frame), Hex(FromHex(kHeader + "0009" "0001" "000000" "000000" "ffffff" "aabb")));

  std::atomic<bool> done{false};
  std::thread run([&] {
    StartLottery(0, 3);
    done = true;
  });
  Bytes expected;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    expected.insert(expected.end(), steps[k].frame.begin(), steps[k].frame.end());
    ASSERT_EQ(Hex(strip_->WaitBytes(expected.size(), 5s)), Hex(expected)) << "frame " << k;
    ASSERT_TRUE(Clock::AwaitWaiters(1)) << "no pause after frame " << k;
    Clock::Advance(steps[k].pause - 1ms);
    EXPECT_EQ(Clock::Waiters(), 1u) << "pause after frame " << k << " shorter than " << steps[k].pause.count() << " ms";
    Clock::Advance(1ms);
  }
  run.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(strip_->WaitBytes(expected.size() + 1, 20ms).size(), expected.size()) << "nothing after the last frame";
}

TEST_F(LotteryRun, CountOutsideTheFrameIsSkippedWithOneLogLine) {
  for (std::int64_t count : {std::int64_t{0}, std::int64_t{-4}, kMaxLotteryLights + 1}) {
    strip_->Clear();
    OutputTap err(2);
    StartLottery(0, count);  // returns at once: no pause was taken
    const std::string text = err.Text();
    EXPECT_NE(text.find("LotteryLightLinkage.LightCount " + std::to_string(count)), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(strip_->WaitBytes(1, 20ms).empty()) << count;
  }
}

}  // namespace
