// The busy rules of the three playback operations on a real output (the time limits, which are
// clock logic, are in sound_timing_test). SDL's disk output writing to /dev/null stands
// in for the device: it takes buffers at a real device's pace (the dummy output runs slow for
// buffers of 100 ms, which would blur every timing below).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "controller/logic/PS.h"
#include "controller/platform/audio.h"

using namespace logic;

namespace {

const bool kPacedOutput =
    ::setenv("SDL_AUDIODRIVER", "disk", 1) == 0 && ::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1) == 0;

std::string Fixture(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/fixtures/sound/" + name; }

double Timed(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::future<double> TimedAsync(std::function<void()> fn) {
  return std::async(std::launch::async, [fn = std::move(fn)] { return Timed(fn); });
}

void Wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

TEST(PlaySound, SecondCallIsIgnoredWhileTheFirstPlaysToItsEnd) {
  ASSERT_TRUE(kPacedOutput);
  testing::internal::CaptureStdout();
  auto first = TimedAsync([] { PlaySound(Fixture("tone_2s.mp3")); });
  Wait(0.5);
  double second = Timed([] { PlaySound(Fixture("tone_2s.mp3")); });
  double first_seconds = first.get();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_LT(second, 0.3);
  EXPECT_NEAR(first_seconds, 2.0, 0.5);
  EXPECT_EQ(Count(out, "音频正在播放，忽略新请求\n"), 1) << out;
  EXPECT_EQ(Count(out, "音频播放完成\n"), 1) << out;
}

// A file that cannot be played is reported and leaves each operation ready for the next call.
TEST(Playback, BadFilesAreReportedAndTheNextCallPlays) {
  using Op = std::function<void(const std::string&)>;
  Op play = [](const std::string& f) { PlaySound(f); };
  Op sound = [](const std::string& f) { Sound(f, 0); };
  Op paly = [](const std::string& f) { PalySoud(f); };
  const std::string missing = Fixture("missing.mp3");
  struct Case {
    const char* name;
    Op op;
    std::string file;
    std::string message;
  } cases[] = {
      {"PlaySound missing", play, missing, "音频文件不存在: open " + missing + ": No such file or directory\n"},
      {"PlaySound not MP3", play, Fixture("not_mp3.mp3"), "音频文件解码失败: "},
      {"Sound missing", sound, missing, "音频文件不存在\nopen " + missing + ": No such file or directory\n"},
      {"Sound not MP3", sound, Fixture("not_mp3.mp3"), "音频文件解码失败\n"},
      {"PalySoud missing", paly, missing, "音频文件不存在\nopen " + missing + ": No such file or directory\n"},
      {"PalySoud folder", paly, Fixture(""), "音频文件解码失败\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    double failed = Timed([&] { c.op(c.file); });
    double next = Timed([&] { c.op(Fixture("tone_1s.mp3")); });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(c.message, 0), 0u) << out;
    EXPECT_LT(failed, 0.2);
    EXPECT_NEAR(next, 1.0, 0.4);
  }
}

TEST(Sound, NegativePlayTimeReturnsAtOnceWithoutTouchingTheOutput) {
  ASSERT_TRUE(platform::Audio().Open(44100, 4410).ok());
  EXPECT_LT(Timed([] { Sound(Fixture("tone_22k_1s.mp3"), -1); }), 0.05);
  EXPECT_EQ(platform::Audio().rate(), 44100);  // a played 22050 Hz file would have reopened it
  EXPECT_FALSE(SoundIsEx.load());
}

TEST(Sound, CallsMadeWhileOneIsUnderWayAreDropped) {
  auto first = TimedAsync([] { Sound(Fixture("tone_2s.mp3"), 0); });
  Wait(0.4);
  EXPECT_LT(Timed([] { Sound(Fixture("tone_1s.mp3"), 0); }), 0.1);
  EXPECT_NEAR(first.get(), 2.0, 0.5);  // the dropped call did not cut the first one off
}

TEST(PalySoud, CutsOffARunningSoundWhichThenReturns) {
  auto sound = TimedAsync([] { Sound(Fixture("tone_10s.mp3"), 0); });
  Wait(0.5);
  auto paly = TimedAsync([] { PalySoud(Fixture("tone_1s.mp3")); });
  EXPECT_LT(sound.get(), 1.2);
  EXPECT_NEAR(paly.get(), 1.0, 0.4);
}

TEST(PalySoud, OverlappingCallsEachEndWhenCutOff) {
  auto first = TimedAsync([] { PalySoud(Fixture("tone_10s.mp3")); });
  Wait(0.3);
  auto second = TimedAsync([] { PalySoud(Fixture("tone_10s.mp3")); });
  Wait(0.3);
  double third = Timed([] { PalySoud(Fixture("tone_1s.mp3")); });
  EXPECT_LT(first.get(), 1.0);
  EXPECT_LT(second.get(), 1.0);
  EXPECT_NEAR(third, 1.0, 0.4);
}
