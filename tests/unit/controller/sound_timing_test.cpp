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

using namespace logic;

using namespace std::chrono_literals;

namespace {

std::string Fixture(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/fixtures/sound/" + name; }

// Records what it is asked; a voice ends only when stopped, discarded by a reopening, or ended by
// the test.
class StandInOutput final : public platform::AudioOutput {
 public:
  common::Status Open(int rate, int buffer_frames) override {
    std::lock_guard<std::mutex> lock(mu_);
    rate_ = rate;
    frames_ = buffer_frames;
    for (auto& v : voices_) v->Finish();
    voices_.clear();
    return common::Status::OK();
  }
  bool is_open() const override { return rate() != 0; }
  int rate() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return rate_;
  }
  int buffer_frames() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  std::shared_ptr<platform::Voice> Play(std::unique_ptr<platform::PcmSource> source) override {
    auto voice = std::make_shared<platform::Voice>(std::move(source));
    std::lock_guard<std::mutex> lock(mu_);
    voices_.push_back(voice);
    ++played_;
    return voice;
  }
  void Stop(const std::shared_ptr<platform::Voice>& voice) override {
    voice->Finish();
    std::lock_guard<std::mutex> lock(mu_);
    ++stopped_;
  }

  void EndAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& v : voices_) v->Finish();
  }
  int played() const {
    std::lock_guard<std::mutex> lock(mu_);
    return played_;
  }
  int stopped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  int rate_ = 0, frames_ = 0, played_ = 0, stopped_ = 0;   // guarded by mu_
  std::vector<std::shared_ptr<platform::Voice>> voices_;  // guarded by mu_
};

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
