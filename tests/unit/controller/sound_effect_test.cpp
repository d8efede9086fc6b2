// The effect-sound queue: producers put a sound only into an empty queue, and the one consumer
// plays each for ten seconds of clock time, one after another. The clock is manual and a stand-in
// output plays the sounds, so every effect ends exactly when the test moves time on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/PS.h"
#include "controller/platform/audio.h"
#include "tests/unit/controller/sound_standin_output.h"

using namespace logic;

using namespace std::chrono_literals;

namespace {

using sound_test::StandInOutput;

std::string Fixture(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/fixtures/sound/" + name; }


// The consumer runs for the whole test process, as it does in the controller; closing the queue
// once every test (and every repetition) is done ends it.
class EndEffectConsumer : public testing::Environment {
 public:
  void TearDown() override { app::ChanYinXiao.close(); }
};
testing::Environment* const kEndConsumer = testing::AddGlobalTestEnvironment(new EndEffectConsumer);

bool Playing() { return SoundIsEx.load(); }

// Real-time wait for the consumer to get somewhere; true once `done`.
template <class Pred>
bool Eventually(Pred done) {
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  return done();
}

class EffectSound : public testing::Test {
 protected:
  void SetUp() override {
    common::Clock::SetManual();
    static const bool started = common::spawn_long_lived("effect sounds", "test consumer", EffectSoundTask);
    ASSERT_TRUE(started);
  }
  void TearDown() override {
    // The override goes only once nothing plays.
    EXPECT_TRUE(Eventually([] { return !Playing(); }));
    common::Clock::set_speed(1);
  }

  // Puts `file` into the empty queue and waits until the consumer plays it and sleeps out its time.
  void StartEffect(const std::string& file) {
    ASSERT_TRUE(PutEffectSound(file));
    ASSERT_TRUE(common::Clock::AwaitWaiters(1)) << "the consumer never started playing";
    EXPECT_EQ(app::ChanYinXiao.size(), 0u);
    EXPECT_TRUE(Playing());
  }

  StandInOutput output_;
  platform::ScopedAudioOverride use_{output_};
};

}  // namespace

TEST_F(EffectSound, WhileOnePlaysOnlyOneOfManySimultaneousProducersGetsIn) {
  StartEffect(Fixture("tone_10s.mp3"));
  std::atomic<int> put{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < 16; ++i) {
    producers.emplace_back([&, i] { put += PutEffectSound("mp3/" + std::to_string(i) + ".mp3"); });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(put.load(), 1);
  EXPECT_EQ(app::ChanYinXiao.size(), 1u);

  EXPECT_FALSE(PutEffectSound("mp3/赢了.mp3"));  // one effect already waits
  ASSERT_TRUE(app::ChanYinXiao.try_take());
  EXPECT_TRUE(PutEffectSound("mp3/赢了.mp3"));
  ASSERT_TRUE(app::ChanYinXiao.try_take());

  common::Clock::Advance(10s);
  EXPECT_TRUE(Eventually([] { return !Playing(); }));
  EXPECT_EQ(output_.played(), 1);
  EXPECT_EQ(output_.stopped(), 1);
}

TEST_F(EffectSound, ConsumerPlaysEachEffectForTenSecondsThenTakesTheNext) {
  StartEffect(Fixture("tone_10s.mp3"));
  EXPECT_EQ(output_.rate(), 44100);
  // While the first plays, one more waits and a third is dropped.
  EXPECT_TRUE(PutEffectSound(Fixture("tone_22k_1s.mp3")));
  EXPECT_FALSE(PutEffectSound(Fixture("tone_1s.mp3")));

  common::Clock::Advance(9999ms);
  EXPECT_EQ(app::ChanYinXiao.size(), 1u) << "the next effect was taken before the first ended";
  EXPECT_EQ(output_.stopped(), 0);
  common::Clock::Advance(1ms);
  ASSERT_TRUE(common::Clock::AwaitWaiters(1)) << "the waiting effect was not taken when the first ended";
  EXPECT_EQ(app::ChanYinXiao.size(), 0u);
  EXPECT_EQ(output_.stopped(), 1);
  EXPECT_EQ(output_.played(), 2);
  EXPECT_EQ(output_.rate(), 22050) << "the second effect is the one that waited";

  // The second plays its ten seconds too.
  common::Clock::Advance(9999ms);
  EXPECT_TRUE(Playing());
  EXPECT_EQ(output_.stopped(), 1);
  common::Clock::Advance(1ms);
  EXPECT_TRUE(Eventually([] { return !Playing(); }));
  EXPECT_EQ(output_.stopped(), 2);
  EXPECT_EQ(output_.played(), 2) << "the dropped effect never plays";
}
