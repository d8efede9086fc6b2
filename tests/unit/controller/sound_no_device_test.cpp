// A machine whose audio output cannot be opened: every operation reports it and returns, the
// controller carries on, and once an output is there the next call opens it and plays.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "controller/logic/PS.h"
#include "controller/platform/audio.h"

using namespace logic;

namespace {

std::string Fixture(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/fixtures/sound/" + name; }

std::string Console(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(NoAudioDevice, EveryOperationReportsTheFailureAndTheNextCallRetries) {
  ASSERT_EQ(::setenv("SDL_AUDIODRIVER", "no-such-output", 1), 0);
  const std::string tone = Fixture("tone_1s.mp3");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string prefix;
  } cases[] = {
      {"PlaySound", [&] { PlaySound(tone); }, "音频系统初始化失败: 初始化音频系统失败: "},
      {"Sound", [&] { Sound(tone, 0); }, "音频系统初始化失败: "},
      {"Sound with play time", [&] { Sound(tone, 5); }, "音频系统初始化失败: "},
      {"PalySoud", [&] { PalySoud(tone); }, "音频系统初始化失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    std::string out = Console(c.call);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(out.rfind(c.prefix, 0), 0u) << out;
    EXPECT_GT(out.size(), c.prefix.size() + 1) << "the cause is missing";
  }
  EXPECT_FALSE(player.isInit);
  EXPECT_FALSE(SoundIsEx.load());

  ASSERT_EQ(::setenv("SDL_AUDIODRIVER", "disk", 1), 0);
  ASSERT_EQ(::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1), 0);
  EXPECT_EQ(Console([&] { PlaySound(tone); }), "音频播放完成\n");
  EXPECT_TRUE(player.isInit);
  EXPECT_EQ(platform::Audio().rate(), 44100);
}
