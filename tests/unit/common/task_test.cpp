#include "common/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/chan.h"
#include "common/clock.h"
#include "common/signal.h"

using namespace std::chrono_literals;

// A burst of tasks that all block must not keep a new task from starting: the pool grows instead.
TEST(Spawn, BurstOfBlockingTasksStillAcceptsNewTasks) {
  constexpr int kBlocked = 200;
  // Shared with the tasks, which still finish their wait after the test body has returned.
  struct Shared {
    common::Signal release;
    std::atomic<int> started{0};
  };
  auto shared = std::make_shared<Shared>();
  auto& release = shared->release;
  auto& started = shared->started;
  for (int i = 0; i < kBlocked; ++i)
    common::spawn([shared] {
      shared->started.fetch_add(1);
      shared->release.wait();
    });
  common::Signal ran;
  common::spawn([&] { ran.fire(); });
  EXPECT_TRUE(ran.wait_for(2s)) << "a new task must run while others block";
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (started.load() < kBlocked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(started.load(), kBlocked);
  EXPECT_GE(common::pool_stats().threads, static_cast<std::size_t>(kBlocked));
  release.fire();
}

TEST(Spawn, IdleThreadsAreReused) {
  common::Chan<int> done(1000);
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 4; ++i) common::spawn([&] { done.put(1); });
    for (int i = 0; i < 4; ++i) done.take();
    std::this_thread::sleep_for(20ms);  // let the threads park as idle
  }
  auto before = common::pool_stats().threads;
  for (int i = 0; i < 4; ++i) common::spawn([&] { done.put(1); });
  for (int i = 0; i < 4; ++i) done.take();
  EXPECT_EQ(common::pool_stats().threads, before) << "sequential small bursts must not grow the pool";
}

TEST(Spawn, ExceptionInATaskDoesNotKillThePool) {
  common::spawn([] { throw std::runtime_error("boom"); });
  common::Signal ran;
  common::spawn([&] { ran.fire(); });
  EXPECT_TRUE(ran.wait_for(2s));
}

TEST(Clock, SpeedCompressesSleepsAndKeepsNowMonotonic) {
  auto before = common::Clock::now();
  common::Clock::set_speed(1000);
  auto start = std::chrono::steady_clock::now();
  auto game_start = common::Clock::now();
  common::Clock::sleep_for(10s);
  auto real = std::chrono::steady_clock::now() - start;
  auto game = common::Clock::now() - game_start;
  common::Clock::set_speed(1);
  EXPECT_LT(real, 1s);
  EXPECT_GE(game, 10s);
  EXPECT_GE(game_start, before);
  EXPECT_GE(common::Clock::now(), game_start + game);
}
