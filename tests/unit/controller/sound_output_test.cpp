// What reaches the output: SDL's disk output records every buffer to a file (truncated whenever the
// device is opened anew), so the tests read back how long the tone sounded and at which rate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "controller/logic/PS.h"
#include "controller/platform/audio.h"

using namespace logic;

namespace fs = std::filesystem;

namespace {

const fs::path kRecording = fs::temp_directory_path() / ("sound_output_" + std::to_string(::getpid()) + ".raw");
const bool kDiskOutput = ::setenv("SDL_AUDIODRIVER", "disk", 1) == 0 &&
                         ::setenv("SDL_DISKAUDIOFILE", kRecording.c_str(), 1) == 0;

std::string Fixture(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/fixtures/sound/" + name; }

// Seconds between the first and the last loud frame of the recording (16-bit stereo at `rate`).
double ToneSeconds(int rate) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the last buffers be written
  std::ifstream in(kRecording, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / sizeof(std::int16_t));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
  long first = -1, last = -1;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) < 2000) continue;  // the fixtures are tones at half scale
    if (first < 0) first = static_cast<long>(i / 2);
    last = static_cast<long>(i / 2);
  }
  return first < 0 ? 0.0 : static_cast<double>(last - first) / rate;
}

}  // namespace

// In order: the first call opens the output at 44100 Hz, the second reopens it at the file's rate.
TEST(SoundOutput, PlaySoundPlaysTheWholeToneAtTheFileRate) {
  ASSERT_TRUE(kDiskOutput);
  struct Case {
    const char* file;
    int rate;
    int buffer_frames;
    double seconds;
  } cases[] = {
      {"tone_1s.mp3", 44100, 4410, 1.0},
      {"tone_22k_1s.mp3", 22050, 2205, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing::internal::CaptureStdout();
    PlaySound(Fixture(c.file));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "音频播放完成\n");
    EXPECT_EQ(platform::Audio().rate(), c.rate);
    EXPECT_EQ(platform::Audio().buffer_frames(), c.buffer_frames);
    // Played at another rate, the tone would last half or twice as long.
    EXPECT_NEAR(ToneSeconds(c.rate), c.seconds, 0.1);
  }
}

TEST(SoundOutput, SoundStopsTheToneAfterPlayTime) {
  ASSERT_TRUE(platform::Audio().Open(22050, 2205).ok());  // so that Sound opens the device anew
  Sound(Fixture("tone_10s.mp3"), 2);
  EXPECT_EQ(platform::Audio().rate(), 44100);
  EXPECT_EQ(platform::Audio().buffer_frames(), 4410);
  EXPECT_NEAR(ToneSeconds(44100), 2.0, 0.15);
}
