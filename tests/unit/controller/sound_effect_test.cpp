// The effect-sound queue: producers put a sound only into an empty queue, and the one consumer
// plays each with a ten-second limit, one after another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/PS.h"

namespace {

const bool kPacedOutput =
    ::setenv("SDL_AUDIODRIVER", "disk", 1) == 0 && ::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1) == 0;

std::string Fixture(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/fixtures/sound/" + name; }

// Waits up to `limit` real seconds for `done`; returns the seconds waited.
template <class Pred>
double WaitUntil(Pred done, double limit) {
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  while (!done() && elapsed() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return elapsed();
}

bool Playing() { return SoundIsEx.load(); }
bool QueueEmpty() { return app::ChanYinXiao.size() == 0; }

}  // namespace

TEST(EffectSound, OnlyOneOfManySimultaneousProducersGetsIn) {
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
}

// Runs last in this file: it closes the queue to end the consumer.
TEST(EffectSound, ConsumerPlaysEachEffectForTenSecondsAtMost) {
  ASSERT_TRUE(kPacedOutput);
  common::Clock::set_speed(10);  // ten seconds of play pass in one real second
  common::spawn(EffectSoundTask);

  ASSERT_TRUE(PutEffectSound(Fixture("tone_10s.mp3")));
  ASSERT_LT(WaitUntil([] { return QueueEmpty() && Playing(); }, 2.0), 2.0);
  // While the first plays, one more waits and a third is dropped.
  EXPECT_TRUE(PutEffectSound(Fixture("tone_10s.mp3")));
  EXPECT_FALSE(PutEffectSound(Fixture("tone_1s.mp3")));

  // The waiting effect is taken when the first ends: after ten seconds of clock time, not after
  // the ten real seconds of the file.
  double first = WaitUntil(QueueEmpty, 5.0);
  EXPECT_GT(first, 0.7);
  EXPECT_LT(first, 1.5);
  EXPECT_TRUE(Playing());
  double second = WaitUntil([] { return !Playing(); }, 5.0);
  EXPECT_GT(second, 0.7);
  EXPECT_LT(second, 1.5);

  app::ChanYinXiao.close();
  common::Clock::set_speed(1);
}
