// An audio output that cannot be opened makes ALSA print a screen of errors per attempt. The
// console gets each operation's own short message; the library's words go into one log line for
// the whole run of failures, and the next success says the output works again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "controller/logic/PS.h"

using namespace logic;

namespace {

std::string Fixture(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/fixtures/sound/" + name; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(AudioLibraryNoise, FailedOpensGiveOneLogLineWithWhatTheLibrarySaid) {
  // ALSA on any machine, asked for a device it does not know: it fails and explains at length.
  ASSERT_EQ(::setenv("SDL_AUDIODRIVER", "alsa", 1), 0);
  ASSERT_EQ(::setenv("AUDIODEV", "controller-test-no-such-pcm", 1), 0);
  const std::string tone = Fixture("tone_1s.mp3");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  PlaySound(tone);
  Sound(tone, 0);
  PalySoud(tone);
  PlaySound(tone);
  std::string log = testing::internal::GetCapturedStderr();
  std::string console = testing::internal::GetCapturedStdout();

  auto printed = Lines(console);
  ASSERT_EQ(printed.size(), 4u) << console;
  for (const auto& line : printed) EXPECT_EQ(line.rfind("音频系统初始化失败: ", 0), 0u) << line;
  auto logged = Lines(log);
  ASSERT_EQ(logged.size(), 1u) << log;
  EXPECT_NE(logged[0].find("sound output failed: "), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("the audio library said: "), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("ALSA lib "), std::string::npos) << logged[0];

  // An output that opens ends the run, with one line.
  ASSERT_EQ(::setenv("SDL_AUDIODRIVER", "disk", 1), 0);
  ASSERT_EQ(::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1), 0);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  PlaySound(tone);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "音频播放完成\n");
  logged = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("sound output works again after 4 failures"), std::string::npos) << logged[0];
}
