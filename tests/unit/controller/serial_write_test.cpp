// The serial ports as LoadSerial builds them: start-up messages, frames byte for byte, the
// writer's pacing, and the write path when a device is missing, unplugged or plugged in again.
#include "controller/logic/serial.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace pubcode;

using namespace logic;

using serial_test::Bytes;
using serial_test::FakeSerialDevice;
using serial_test::Hex;
using serial_test::OutputTap;
using namespace std::chrono_literals;

namespace {

enum Port : std::int64_t { kPaced100, kPaced0, kNoName, kMissing, kUnplug, kPortCount };

Bytes Frame(const std::string& hex) { return HexToBytes(hex + ModbusCRC(hex)); }

class SerialWrite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = serial_test::TempDir();
    for (auto p : {kPaced100, kPaced0, kUnplug}) devices_[p] = std::make_unique<FakeSerialDevice>(dir_ + "/tty" + std::to_string(p));
    auto entry = [](std::string desc, std::string name, std::int64_t interval) {
      model::SerialSettingModel e;
      e.SerialDesc = std::move(desc);
      e.SerialPortNumber = std::move(name);
      e.BaudRate = 38400;
      e.DataBit = 8;
      e.CheckBit = 2;  // even parity and two stop bits in the editor: not applied
      e.StopBits = 2;
      e.SerialIntervalTime = interval;
      e.SerialType = 99;
      return e;
    };
    auto& ports = app::MutableSettingModel().SerialSettings;
    ports.push_back(entry("paced100", devices_[kPaced100]->link(), 100));
    ports.push_back(entry("paced0", devices_[kPaced0]->link(), 0));
    ports.push_back(entry("noname", "", 0));
    ports.push_back(entry("missing", dir_ + "/tty" + std::to_string(kMissing), 0));
    ports.push_back(entry("unplug", devices_[kUnplug]->link(), 0));
    ports[kNoName].SerialType = 0;
    OutputTap out(1);
    LoadSerial();
    startup_output_ = out.Text();
  }

  // The retry tests run on the manual clock: each pause ends when the test moves time on.
  static void UseManualClock() { common::Clock::SetManual(); }
  // Back to real time for the tests after, once the port's writer is done. The manual clock ran
  // ahead of the wall clock, so the port then forgets its last write, which would otherwise hold
  // its next frame back that far.
  static void BackToRealTime(Port port) {
    auto writer = *mapRelaySingelCodeBySerialIndex.get(port);
    auto limit = std::chrono::steady_clock::now() + 5s;
    while (writer->busy() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    common::Clock::set_speed(1);
    mapSerialIntervalTime.erase(port);
  }
  // Once the writer sleeps (a retry pause or its pacing gap), moves the clock on by `d`. False
  // when it never went to sleep.
  static bool AdvanceWhenAsleep(std::chrono::milliseconds d) {
    if (!common::Clock::AwaitWaiters(1)) return false;
    common::Clock::Advance(d);
    return true;
  }

  static inline std::string dir_;
  static inline std::unique_ptr<FakeSerialDevice> devices_[kPortCount];
  static inline std::string startup_output_;
};

TEST_F(SerialWrite, StartupReportsEachNamedPortAndBuildsEveryEntry) {
  EXPECT_NE(startup_output_.find("串口【paced100】配置成功\n"), std::string::npos) << startup_output_;
  EXPECT_NE(startup_output_.find("串口【paced0】配置成功\n"), std::string::npos);
  EXPECT_NE(startup_output_.find("串口【unplug】配置成功\n"), std::string::npos);
  EXPECT_NE(startup_output_.find("串口【missing】配置失败\n"), std::string::npos);
  EXPECT_EQ(startup_output_.find("noname"), std::string::npos) << "a port without a name is not reported";

  for (std::int64_t i = 0; i < kPortCount; ++i) {
    EXPECT_TRUE(mapRelaySingelCodeBySerialIndex.get(i)) << i;
    EXPECT_TRUE(mapSerialRelayDownDatas.get(i)) << i;
  }
  EXPECT_FALSE(SerialsMaps.get(kNoName));
  EXPECT_FALSE(SerialsMaps.get(kMissing));
  EXPECT_TRUE(SerialsMaps.get(kPaced0));
  EXPECT_TRUE(mapSerialRelayMsg.get("2_33")) << "the relay grid exists without a port";
}

TEST_F(SerialWrite, ParityAndStopBitsOfTheEditorAreNotApplied) {
  termios tio = devices_[kPaced100]->Settings();
  EXPECT_FALSE(tio.c_cflag & CSTOPB);
  EXPECT_FALSE(tio.c_cflag & PARENB);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B38400));
}

TEST_F(SerialWrite, IntervalOfAnEntry) {
  struct Case { std::int64_t configured; std::chrono::milliseconds interval; } cases[] = {
      {0, 30ms}, {1, 1ms}, {100, 100ms}, {-5, -5ms}, {std::numeric_limits<std::int64_t>::max(), kMaxSerialInterval}};
  for (const auto& c : cases) {
    model::SerialSettingModel e;
    e.SerialIntervalTime = c.configured;
    EXPECT_EQ(SerialInterval(e), c.interval) << c.configured;
  }
}

// On the manual clock: a frame leaves only once its gap after the last write has passed, whole.
TEST_F(SerialWrite, PostedFramesLeaveWholeAndPaced) {
  struct Case { Port port; std::chrono::milliseconds gap; } cases[] = {{kPaced100, 100ms}, {kPaced0, 30ms}};
  for (const auto& c : cases) {
    UseManualClock();
    FakeSerialDevice& device = *devices_[c.port];
    device.Clear();
    mapSerialIntervalTime.erase(c.port);  // no earlier write holds the first frame back
    std::vector<Bytes> frames{Frame("010600020001"), Frame("010600020000"), Frame("0110000000081000010000")};
    for (const auto& f : frames) PostSerialFrame(c.port, f);
    for (std::size_t k = 0; k < frames.size(); ++k) {
      if (k > 0) {
        ASSERT_TRUE(AdvanceWhenAsleep(c.gap - 1ms)) << "port " << c.port << " frame " << k;
        EXPECT_EQ(device.WaitChunks(k + 1, 20ms).size(), k) << "port " << c.port << ": frame " << k << " left before its gap";
        ASSERT_TRUE(AdvanceWhenAsleep(1ms)) << "port " << c.port << " frame " << k;
      }
      auto chunks = device.WaitChunks(k + 1, 3s);
      ASSERT_EQ(chunks.size(), k + 1) << "port " << c.port << " frame " << k;
      EXPECT_EQ(Hex(chunks[k].bytes), Hex(frames[k])) << "port " << c.port << " frame " << k;
    }
    BackToRealTime(c.port);
  }
}

TEST_F(SerialWrite, PortWithoutNameDropsEverything) {
  Bytes frame = Frame("010600000001");
  EXPECT_FALSE(Re_link_Serial_WriteData(kNoName, frame));
  EXPECT_FALSE(Re_link_Serial_WriteData(kPortCount + 5, frame)) << "no entry under that index";
  std::string text;
  auto started = std::chrono::steady_clock::now();
  {
    OutputTap out(1);
    Serial_WriteData(kNoName, frame);
    Serial_WriteData(-1, frame);
    text = out.Text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms) << "no retries without a port";
  EXPECT_EQ(text.find("重发"), std::string::npos) << text;
}

TEST_F(SerialWrite, DeviceMissingAtStartIsReachedOnceItAppears) {
  Bytes lost = Frame("030600010001"), sent = Frame("030600010000");
  Serial_WriteData(kMissing, lost);  // still absent: nothing to write to, no retries
  EXPECT_FALSE(SerialsMaps.get(kMissing));

  FakeSerialDevice device(dir_ + "/tty" + std::to_string(kMissing));
  std::string log_text;
  bool logged;
  {
    OutputTap log(2);
    PostSerialFrame(kMissing, sent);
    logged = log.WaitFor("[串口 3 失败重发] " + BytesToHex(sent) + "\n", 2s);
    log_text = log.Text();
  }
  EXPECT_TRUE(logged) << log_text;
  EXPECT_EQ(Hex(device.WaitBytes(sent.size() + 1, 300ms)), Hex(sent)) << "only the frame sent while present";
  EXPECT_TRUE(SerialsMaps.get(kMissing)) << "the reopened handle is kept";
}

TEST_F(SerialWrite, UnpluggedPortRetriesAndCarriesOnWithTheNewDevice) {
  FakeSerialDevice& device = *devices_[kUnplug];
  ASSERT_TRUE(SerialsMaps.get(kUnplug));
  auto old_handle = *SerialsMaps.get(kUnplug);
  UseManualClock();
  device.Unplug();

  Bytes frame = Frame("010600030001"), next = Frame("010600030000");
  std::string text, trouble;
  {
    // Failures are reported after the tap: gtest writes them to the standard output it holds.
    OutputTap out(1);
    trouble = [&]() -> std::string {
      PostSerialFrame(kUnplug, frame);
      if (!AdvanceWhenAsleep(kWriteRetryPause) || !AdvanceWhenAsleep(kWriteRetryPause)) return "the writer never slept";
      if (!out.WaitFor("重发第次2次\n", 2s)) return "no second attempt";
      device.PlugIn();  // back in time for the third attempt
      if (!AdvanceWhenAsleep(kWriteRetryPause)) return "no third attempt";
      device.WaitBytes(frame.size(), 3s);
      PostSerialFrame(kUnplug, next);
      if (!AdvanceWhenAsleep(kDefaultSerialInterval)) return "the next frame kept no gap";
      device.WaitBytes(frame.size() + next.size(), 3s);
      return "";
    }();
    text = out.Text();
  }
  BackToRealTime(kUnplug);
  ASSERT_EQ(trouble, "") << text;
  EXPECT_EQ(Hex(device.WaitBytes(frame.size() + next.size(), 0ms)), Hex(frame) + " " + Hex(next));
  EXPECT_EQ(text, "重发第次1次\n重发第次2次\n重发第次3次\n");
  EXPECT_NE(*SerialsMaps.get(kUnplug), old_handle) << "later frames use the new handle";
}

TEST_F(SerialWrite, FrameIsLostAfterFourFailedAttemptsAndTheWriterGoesOn) {
  FakeSerialDevice& device = *devices_[kUnplug];
  UseManualClock();
  device.Unplug();
  Bytes lost = Frame("010600040001"), later = Frame("010600040000");
  std::string text, trouble;
  {
    OutputTap out(1);
    trouble = [&]() -> std::string {
      PostSerialFrame(kUnplug, lost);
      PostSerialFrame(kUnplug, later);
      for (int attempt = 1; attempt <= kWriteRetries; ++attempt) {
        if (!AdvanceWhenAsleep(kWriteRetryPause)) return "no attempt " + std::to_string(attempt);
      }
      if (!AdvanceWhenAsleep(kDefaultSerialInterval)) return "the later frame kept no gap";
      // The first retry of the later frame shows that the writer gave the lost one up.
      if (!AdvanceWhenAsleep(kWriteRetryPause)) return "the later frame was not retried";
      if (!out.WaitFor("重发第次4次\n重发第次1次\n", 2s)) return "the lost frame was not given up";
      device.PlugIn();
      if (!AdvanceWhenAsleep(kWriteRetryPause)) return "no second attempt of the later frame";
      device.WaitBytes(later.size(), 3s);
      return "";
    }();
    text = out.Text();
  }
  BackToRealTime(kUnplug);
  ASSERT_EQ(trouble, "") << text;
  EXPECT_EQ(Hex(device.WaitBytes(lost.size() + later.size(), 300ms)), Hex(later));
  EXPECT_EQ(text.find("重发第次3次", text.find("重发第次1次", text.find("重发第次4次"))), std::string::npos)
      << "the later frame went through at its second attempt: " << text;
}

}  // namespace
