#include "common/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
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
  for (int i = 0; i < kBlocked; ++i)
    common::spawn([shared] {
      shared->started.fetch_add(1);
      shared->release.wait();
    });
  auto ran = std::make_shared<common::Signal>();
  common::spawn([ran] { ran->fire(); });
  EXPECT_TRUE(ran->wait_for(2s)) << "a new task must run while others block";
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (shared->started.load() < kBlocked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(shared->started.load(), kBlocked);
  EXPECT_GE(common::pool_stats().threads, static_cast<std::size_t>(kBlocked));
  shared->release.fire();
}

TEST(Spawn, IdleThreadsAreReused) {
  auto done = std::make_shared<common::Chan<int>>(1000);
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 4; ++i) common::spawn([done] { done->put(1); });
    for (int i = 0; i < 4; ++i) done->take();
    std::this_thread::sleep_for(20ms);  // let the threads park as idle
  }
  auto before = common::pool_stats().threads;
  for (int i = 0; i < 4; ++i) common::spawn([done] { done->put(1); });
  for (int i = 0; i < 4; ++i) done->take();
  EXPECT_EQ(common::pool_stats().threads, before) << "sequential small bursts must not grow the pool";
}

TEST(Spawn, ExceptionInATaskDoesNotKillThePool) {
  common::spawn([] { throw std::runtime_error("boom"); });
  auto ran = std::make_shared<common::Signal>();
  common::spawn([ran] { ran->fire(); });
  EXPECT_TRUE(ran->wait_for(2s));
}

// After a burst, a steady trickle of tasks keeps reusing the thread that idled last, so the rest of
// the burst's threads reach their retirement instead of taking turns for ever.
TEST(ThreadPool, AfterABurstATrickleOfTasksLetsTheOtherThreadsRetire) {
  constexpr std::size_t kBurst = 8;
  common::Clock::SetManual();
  {
    common::ThreadPool pool;  // idle threads retire after 30 s of clock time
    // Every thread idle (none still finishing a task), and at most `threads` of them.
    auto settled = [&pool](std::size_t threads) {
      auto deadline = std::chrono::steady_clock::now() + 5s;
      for (;;) {
        auto stats = pool.Stats();
        if (stats.threads <= threads && stats.idle == stats.threads) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
      }
    };
    common::Signal release;
    std::atomic<std::size_t> started{0};
    for (std::size_t i = 0; i < kBurst; ++i) ASSERT_TRUE(pool.Spawn([&] { ++started; release.wait(); }));
    while (started.load() < kBurst) std::this_thread::sleep_for(1ms);
    release.fire();
    ASSERT_TRUE(settled(kBurst));
    // One task every 3 s for a minute: handed round the burst's threads oldest first, it would
    // keep nine-tenths of them alive.
    common::Chan<int> ran(1);
    for (int k = 0; k < 20; ++k) {
      ASSERT_TRUE(pool.Spawn([&ran] { ran.put(1); }));
      ran.take();
      ASSERT_TRUE(settled(kBurst)) << "round " << k;
      common::Clock::Advance(3s);
    }
    EXPECT_TRUE(settled(1)) << pool.Stats().threads << " threads alive";
  }
  common::Clock::set_speed(1);
}

// At its limit the pool queues tasks instead of making threads, and starts every one of them,
// oldest first, as threads free up.
TEST(ThreadPool, AtItsLimitTasksWaitForAThreadAndAllRun) {
  common::Signal release;
  common::Chan<int> order(100);
  {
    common::PoolOptions options;
    options.max_threads = 1;
    common::ThreadPool pool(options);
    EXPECT_TRUE(pool.Spawn([&] { release.wait(); }));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(pool.Spawn([&order, i] { order.put(i); }));
    auto stats = pool.Stats();
    EXPECT_EQ(stats.threads, 1u);
    EXPECT_EQ(stats.backlog, 10u);
    EXPECT_EQ(stats.waited, 10u);
    release.fire();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(order.take(), i) << "the backlog runs oldest first";
  }  // the pool waits for its threads here
}

TEST(ThreadPool, AFullBacklogRefusesWithoutThrowing) {
  common::Signal release;
  common::PoolOptions options;
  options.max_threads = 1;
  options.backlog_capacity = 2;
  common::ThreadPool pool(options);
  EXPECT_TRUE(pool.Spawn([&] { release.wait(); }));
  EXPECT_TRUE(pool.Spawn([] {}));
  EXPECT_TRUE(pool.Spawn([] {}));
  EXPECT_FALSE(pool.Spawn([] {}));
  EXPECT_EQ(pool.Stats().refused, 1u);
  release.fire();
}

// When the system refuses threads, spawn neither throws nor miscounts: the task waits for a
// running thread, and the pool grows again once the system allows it.
TEST(ThreadPool, RefusedThreadsLeaveTheCountRightAndTheTaskWaiting) {
  std::atomic<int> allowed{1};
  common::PoolOptions options;
  options.start_thread = [&](std::function<void()> body) {
    if (allowed.fetch_sub(1) <= 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  };
  common::Signal release;
  common::Chan<int> ran(10);
  common::ThreadPool pool(options);
  EXPECT_TRUE(pool.Spawn([&] { release.wait(); ran.put(1); }));
  EXPECT_TRUE(pool.Spawn([&] { ran.put(2); }));
  auto stats = pool.Stats();
  EXPECT_EQ(stats.threads, 1u);
  EXPECT_EQ(stats.start_failures, 1u);
  EXPECT_EQ(stats.backlog, 1u);
  release.fire();
  EXPECT_EQ(ran.take(), 1);
  EXPECT_EQ(ran.take(), 2) << "the waiting task runs on the thread that freed up";
  allowed = 100;
  common::Signal again;
  // Three tasks that block: at most one can reuse the thread that ran before, so the pool must
  // make new ones, and none waits.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Spawn([&] { again.wait(); }));
  stats = pool.Stats();
  EXPECT_GE(stats.threads, 3u) << "new threads once the system allows them";
  EXPECT_EQ(stats.backlog, 0u);
  again.fire();
}
