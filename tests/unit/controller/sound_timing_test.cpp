// The time rules of the playback operations, on the manual clock with a stand-in output whose
// voices play until the test ends them: PlaySound's 30-second limit and Sound's play time.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "controller/logic/PS.h"
#include "controller/platform/audio.h"
#include "tests/unit/controller/sound_standin_output.h"

using namespace logic;

using namespace std::chrono_literals;

namespace {

using sound_test::StandInOutput;

std::string Fixture(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/fixtures/sound/" + name; }


class SoundTiming : public testing::Test {
 protected:
  void SetUp() override { common::Clock::SetManual(); }
  void TearDown() override { common::Clock::set_speed(1); }

  StandInOutput output_;
  platform::ScopedAudioOverride use_{output_};
};

bool Returned(std::future<void>& call) { return call.wait_for(0s) == std::future_status::ready; }

}  // namespace

TEST_F(SoundTiming, PlaySoundStopsAtThirtySecondsAndFreesThePlayer) {
  testing::internal::CaptureStdout();
  auto call = std::async(std::launch::async, [] { PlaySound(Fixture("tone_10s.mp3")); });
  ASSERT_TRUE(common::Clock::AwaitWaiters(1)) << "PlaySound never started waiting";
  common::Clock::Advance(29s);
  EXPECT_FALSE(Returned(call));
  common::Clock::Advance(1s);
  call.get();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "音频播放超时\n");
  EXPECT_EQ(output_.played(), 1);
  EXPECT_EQ(output_.stopped(), 1) << "the sound is stopped at the limit";
  EXPECT_FALSE(player.isPlaying);
}

TEST_F(SoundTiming, SoundLastsItsPlayTimeWhetherTheFileIsLongerOrShorter) {
  for (bool ends_early : {false, true}) {
    SCOPED_TRACE(ends_early ? "file shorter than the play time" : "file longer than the play time");
    auto call = std::async(std::launch::async, [] { Sound(Fixture("tone_22k_1s.mp3"), 3); });
    ASSERT_TRUE(common::Clock::AwaitWaiters(1));
    EXPECT_EQ(output_.rate(), 22050);  // reopened at the file's rate, a tenth of a second buffered
    EXPECT_EQ(output_.buffer_frames(), 2205);
    common::Clock::Advance(1s);
    if (ends_early) output_.EndAll();
    common::Clock::Advance(1999ms);
    EXPECT_FALSE(Returned(call));
    EXPECT_TRUE(SoundIsEx.load());
    common::Clock::Advance(1ms);
    call.get();
    EXPECT_FALSE(SoundIsEx.load());
  }
  EXPECT_EQ(output_.stopped(), 2);
}
