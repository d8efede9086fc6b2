#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/chan.h"
#include "common/signal.h"
#include "common/task.h"

using namespace std::chrono_literals;
using common::Clock;

TEST(ScaledClock, SpeedCompressesSleepsAndKeepsNowMonotonic) {
  auto before = Clock::now();
  Clock::set_speed(1000);
  auto start = std::chrono::steady_clock::now();
  auto game_start = Clock::now();
  Clock::sleep_for(10s);
  auto real = std::chrono::steady_clock::now() - start;
  auto game = Clock::now() - game_start;
  Clock::set_speed(1);
  EXPECT_LT(real, 1s);
  EXPECT_GE(game, 10s);
  EXPECT_GE(game_start, before);
  EXPECT_GE(Clock::now(), game_start + game);
}

class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { Clock::SetManual(); }
  void TearDown() override { Clock::set_speed(1); }
};

TEST_F(ManualClock, TimeMovesOnlyByAdvance) {
  auto t0 = Clock::now();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Clock::now(), t0);
  Clock::Advance(90s);
  EXPECT_EQ(Clock::now(), t0 + 90s);
}

// A sleeper wakes when, and only when, the clock passes its deadline.
TEST_F(ManualClock, SleepWakesOnceItsDeadlinePasses) {
  std::atomic<bool> woke{false};
  common::Signal done;
  std::thread sleeper([&] {
    Clock::sleep_for(60s);
    woke = true;
    done.fire();
  });
  ASSERT_TRUE(Clock::AwaitWaiters(1));
  Clock::Advance(59s);
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(Clock::Waiters(), 1u) << "still asleep one second before its deadline";
  Clock::Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(Clock::Waiters(), 0u);
}

// Timed waits of queues and signals follow the manual clock: an hour-long time-out ends at the
// Advance that reaches it, and a value or signal that arrives first ends the wait at once.
TEST_F(ManualClock, TimedWaitsOfQueuesAndSignalsFollowTheClock) {
  common::Chan<int> chan(1);
  common::Signal signal;
  std::optional<int> got{42};
  bool fired = true;
  std::thread taker([&] { got = chan.take_for(1h); });
  std::thread watcher([&] { fired = signal.wait_for(30min); });
  ASSERT_TRUE(Clock::AwaitWaiters(2));
  Clock::Advance(30min);
  watcher.join();
  EXPECT_FALSE(fired);
  Clock::Advance(30min);
  taker.join();
  EXPECT_FALSE(got.has_value());

  std::thread taker2([&] { got = chan.take_for(1h); });
  ASSERT_TRUE(Clock::AwaitWaiters(1));
  chan.put(7);
  taker2.join();
  EXPECT_EQ(got, 7);
}

// Many tasks sleeping different lengths: each Advance wakes exactly those that are due.
TEST_F(ManualClock, AdvanceWakesExactlyTheDueSleepers) {
  constexpr int kSleepers = 20;
  auto woken = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<common::Chan<int>>(kSleepers);
  for (int i = 1; i <= kSleepers; ++i)
    common::spawn([i, woken, done] {
      Clock::sleep_for(std::chrono::seconds(i));
      woken->fetch_add(1);
      done->put(i);
    });
  ASSERT_TRUE(Clock::AwaitWaiters(kSleepers));
  Clock::Advance(5s);
  for (int i = 0; i < 5; ++i) EXPECT_LE(*done->take(), 5);
  EXPECT_EQ(Clock::Waiters(), static_cast<std::size_t>(kSleepers - 5));
  EXPECT_EQ(woken->load(), 5);
  Clock::Advance(15s);
  for (int i = 0; i < 15; ++i) done->take();
  EXPECT_EQ(woken->load(), kSleepers);
}
