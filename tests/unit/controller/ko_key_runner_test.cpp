// The bound on routed KO events' key runs: at most maxTasks run at once and the rest wait in
// order; a reader admitting an event beyond maxPending waits until one has run.
#include "controller/logic/ko_key_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

template <class Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(KOKeyRunner, TasksAreCappedTheRestRunInOrderAndAFullRunnerHoldsTheReader) {
  logic::KOKeyRunner runner({}, 2, 4);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<int> order;
  auto job = [&](int n) {
    return [&, n] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      order.push_back(n);
    };
  };
  for (int n = 0; n < 4; ++n) {
    runner.Admit();
    runner.Run(job(n));
  }
  EXPECT_EQ(runner.running(), 2u);
  std::atomic<bool> admitted{false};
  std::thread reader([&] {
    runner.Admit();
    admitted = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(admitted) << "four events pending: the fifth waits";
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  reader.join();
  runner.Run(job(4));
  ASSERT_TRUE(WaitFor([&] { return runner.pending() == 0 && runner.running() == 0; }));
  ASSERT_EQ(order.size(), 5u);
  // The two backlogged runs started in the order they came, after the first two.
  EXPECT_LT(std::find(order.begin(), order.end(), 2), std::find(order.begin(), order.end(), 3));
}

TEST(KOKeyRunner, ARefusedTaskRunsOnTheCaller) {
  logic::KOKeyRunner runner([](std::function<void()>) { return false; }, 2, 4);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran;
  runner.Admit();
  runner.Run([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, caller);
  EXPECT_EQ(runner.pending(), 0u);
}

}  // namespace
