// The laser rig's fire and level tasks on a pseudo-terminal as port 0, on the manual clock: the
// frames they write and the clock time of each, the shot sound, and the beam never left on.
#include "controller/logic/laser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "common/clock.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"
#include "controller/logic/serial.h"
#include "tests/unit/controller/serial_test_pty.h"
#include "tests/unit/controller/sound_standin_output.h"

using namespace logic;
using common::Clock;
using serial_test::Bytes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFrameSize = 8;
// Written by the test after the tasks' frames: once it arrives, everything before it has too.
const Bytes kMarker(kFrameSize, 0xEE);

// "1.5s reg51 on": the clock time and what a laser frame switches (relay n is register n - 1).
std::string Describe(double at, const Bytes& frame) {
  char when[16];
  std::snprintf(when, sizeof when, "%gs ", at);
  for (std::int64_t relay : {kLaserShotRelay, kLaserBeamRelay, kLaserLevelRelay}) {
    for (bool on : {true, false}) {
      if (frame == JGRelayFrame(relay, on)) return when + ("reg" + std::to_string(relay - 1)) + (on ? " on" : " off");
    }
  }
  return when + serial_test::Hex(frame);
}

struct Expected {
  double at;
  std::string what;  // "reg51 on"
};

class Laser : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The shot sound resolves against the working folder, as in the controller's folder.
    dir_ = new fs::path(serial_test::TempDir());
    fs::create_directories(*dir_ / "mp3");
    fs::copy_file(std::string(SOURCE_DIR) + "/tests/fixtures/sound/tone_1s.mp3", *dir_ / "mp3" / "biu.mp3");
    ASSERT_EQ(::chdir(dir_->c_str()), 0);
    device_ = new serial_test::FakeSerialDevice((*dir_ / "tty0").string());
    model::SerialSettingModel port;
    port.SerialDesc = "laser";
    port.SerialPortNumber = device_->link();
    port.BaudRate = 9600;
    port.DataBit = 8;
    port.SerialType = 99;
    app::MutableSettingModel().SerialSettings = {port};
    app::MutableSettingModel().DeviceType = 4;
    serial_test::OutputTap quiet(1);
    LoadSerial();
    Clock::SetManual();
    // The shot sounds play in tasks of their own that may outlive a test: the stand-in output
    // outlives them all.
    output_ = new sound_test::StandInOutput();
    static platform::ScopedAudioOverride audio(*output_);
  }

  // Each test runs the two tasks over queues of its own, so none of its steps is left for the next.
  void SetUp() override {
    device_->Clear();
    start_ = Clock::now();
    plays_before_ = output_->played();
    fire_task_ = std::thread([this] {
      LaserFireTask(fire_);
      fire_done_ = true;
    });
    level_task_ = std::thread([this] {
      LaserLevelTask(level_);
      level_done_ = true;
    });
  }
  void TearDown() override {
    EXPECT_EQ(app::JGDJStatus.load(), 0);
    EXPECT_EQ(fire_.size(), 0u);
    EXPECT_EQ(level_.size(), 0u);
    fire_.close();
    level_.close();
    // A failed test may leave a task asleep: time runs on until both have ended.
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (!(fire_done_ && level_done_) && std::chrono::steady_clock::now() < limit) {
      Clock::Advance(1s);
      std::this_thread::yield();
    }
    fire_task_.join();
    level_task_.join();
    app::JGDJStatus = 0;
    // The last shot sound still plays on the stand-in: end it and let its task finish.
    output_->EndAll();
    limit = std::chrono::steady_clock::now() + 5s;
    while (output_->stopped() < output_->played() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
  }

  double Now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // Moves the clock from now to `until` in 500 ms steps (every laser time is a multiple). Before
  // each step: the tasks that should be asleep (`sleepers` at that time) are asleep again, the
  // frames due by then have arrived, and everything that did arrive is stamped with the time.
  void Run(double until, const std::vector<Expected>& expected, const std::function<std::size_t(double)>& sleepers) {
    for (;;) {
      double t = Now();
      ASSERT_TRUE(Clock::AwaitWaiters(sleepers(t))) << "at " << t << "s";
      std::size_t due = 0;
      for (const auto& e : expected) due += e.at <= t + 1e-9 ? 1 : 0;
      device_->WaitBytes((due + markers_) * kFrameSize, 5000ms);
      Collect(t);
      if (t >= until - 1e-9) return;
      Clock::Advance(500ms);
    }
  }

  // Writes the marker and stamps every frame that came before it.
  void Collect(double t) {
    Serial_WriteData(0, kMarker);
    ++markers_;
    Bytes all = device_->WaitBytes((seen_frames_ + markers_) * kFrameSize + 1024, 0ms);
    auto limit = std::chrono::steady_clock::now() + 5s;
    while (CountMarkers(all) < markers_ && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
      all = device_->WaitBytes(all.size() + 1024, 0ms);
    }
    std::size_t markers = 0;
    std::size_t frames = 0;
    for (std::size_t at = 0; at + kFrameSize <= all.size(); at += kFrameSize) {
      Bytes frame(all.begin() + at, all.begin() + at + kFrameSize);
      if (frame == kMarker) {
        if (++markers == markers_) break;
        continue;
      }
      if (++frames > seen_frames_) timeline_.push_back(Describe(t, frame));
    }
    seen_frames_ = frames;
  }

  static std::size_t CountMarkers(const Bytes& all) {
    std::size_t n = 0;
    for (std::size_t at = 0; at + kFrameSize <= all.size(); at += kFrameSize) {
      n += Bytes(all.begin() + at, all.begin() + at + kFrameSize) == kMarker ? 1 : 0;
    }
    return n;
  }

  std::vector<std::string> Timeline() const { return timeline_; }
  static std::vector<std::string> Lines(const std::vector<Expected>& expected) {
    std::vector<std::string> lines;
    for (const auto& e : expected) {
      char when[16];
      std::snprintf(when, sizeof when, "%gs ", e.at);
      lines.push_back(when + e.what);
    }
    return lines;
  }

  // Waits (real time, bounded) until this test has started `n` sounds on the stand-in output.
  bool WaitForPlays(int n) {
    auto limit = std::chrono::steady_clock::now() + 5s;
    while (Plays() < n && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    return Plays() == n;
  }
  int Plays() const { return output_->played() - plays_before_; }

  common::Chan<std::string> fire_{app::kLaserQueueCapacity};
  common::Chan<std::string> level_{app::kLaserQueueCapacity};
  std::atomic<bool> fire_done_{false};
  std::atomic<bool> level_done_{false};
  std::thread fire_task_;
  std::thread level_task_;
  static inline fs::path* dir_ = nullptr;
  static inline serial_test::FakeSerialDevice* device_ = nullptr;
  static inline sound_test::StandInOutput* output_ = nullptr;
  int plays_before_ = 0;
  Clock::time_point start_;
  std::size_t markers_ = 0;
  std::size_t seen_frames_ = 0;
  std::vector<std::string> timeline_;
};

}  // namespace

TEST(LaserFrames, RelayNIsRegisterNMinusOneOfBoardOne) {
  EXPECT_EQ(pubcode::BytesToHex(JGRelayFrame(52, true)), "010600330001" + pubcode::ModbusCRC("010600330001"));
  EXPECT_EQ(pubcode::BytesToHex(JGRelayFrame(52, false)), "010600330000" + pubcode::ModbusCRC("010600330000"));
  EXPECT_EQ(pubcode::BytesToHex(JGRelayFrame(1, true)), "010600000001" + pubcode::ModbusCRC("010600000001"));
  EXPECT_EQ(pubcode::BytesToHex(JGRelayFrame(2, false)), "010600010000" + pubcode::ModbusCRC("010600010000"));
}

TEST_F(Laser, ThreeShotsWithoutALevelPulseRegister51OneAndAHalfSecondsApart) {
  for (int i = 0; i < 3; ++i) fire_.put("1");
  std::vector<Expected> expected = {{0, "reg51 on"},   {1, "reg51 off"}, {1.5, "reg51 on"},
                                    {2.5, "reg51 off"}, {3, "reg51 on"},  {4, "reg51 off"}};
  Run(5, expected, [](double t) { return t < 4.5 ? 1u : 0u; });
  EXPECT_EQ(Timeline(), Lines(expected));
  EXPECT_TRUE(WaitForPlays(3)) << Plays();
}

TEST_F(Laser, AShotDuringALevelHoldsTheBeamForOneSecond) {
  level_.put("2");
  ASSERT_TRUE(Clock::AwaitWaiters(1));
  EXPECT_EQ(app::JGDJStatus.load(), 1);
  fire_.put("1");
  std::vector<Expected> expected = {{0, "reg1 on"}, {0, "reg0 on"}, {1, "reg0 off"}, {5, "reg1 off"}};
  Run(5.5, expected, [](double t) { return t < 1 ? 2u : t < 5 ? 1u : 0u; });
  EXPECT_EQ(Timeline(), Lines(expected));
  EXPECT_TRUE(WaitForPlays(1));
}

TEST_F(Laser, TwoQueuedLevelsHoldRelay2ForTenSeconds) {
  level_.put("2");
  level_.put("2");
  std::vector<Expected> expected = {{0, "reg1 on"}, {5, "reg1 on"}, {10, "reg1 off"}};
  Run(9.5, expected, [](double t) { return t < 10 ? 1u : 0u; });
  EXPECT_EQ(app::JGDJStatus.load(), 1);
  Run(10.5, expected, [](double t) { return t < 10 ? 1u : 0u; });
  EXPECT_EQ(Timeline(), Lines(expected));
}

// Fire keys still queued when the level ends: the next shot finds no level, so nothing would
// switch the beam off again. It goes off before that shot.
TEST_F(Laser, ALevelEndingWhileShotsWaitLeavesNoBeamOn) {
  std::vector<Expected> expected = {{0, "reg1 on"},   {0.5, "reg0 on"},  {1.5, "reg0 on"},  {2.5, "reg0 on"},
                                    {3.5, "reg0 on"}, {4.5, "reg0 on"},  {5, "reg1 off"},   {5.5, "reg0 off"},
                                    {5.5, "reg51 on"}, {6.5, "reg51 off"}};
  level_.put("2");
  Run(0.5, {expected[0]}, [](double) { return 1u; });
  for (int i = 0; i < 6; ++i) fire_.put("1");
  Run(7.5, expected, [](double t) { return t < 5 ? 2u : t < 7 ? 1u : 0u; });
  EXPECT_EQ(Timeline(), Lines(expected));
  EXPECT_TRUE(WaitForPlays(6));
}
