// The bound on routed KO events' key runs: at most maxTasks run at once and the rest wait in
// order; a reader admitting an event beyond maxPending waits until one has run.
#include "controller/logic/ko_key_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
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
  std::set<int> opened;  // guarded by mu; jobs let through
  bool all_open = false;  // guarded by mu
  std::vector<int> entered, order;  // guarded by mu
  auto job = [&](int n) {
    return [&, n] {
      std::unique_lock lock(mu);
      entered.push_back(n);
      cv.wait(lock, [&] { return all_open || opened.count(n) > 0; });
      order.push_back(n);
    };
  };
  auto open = [&](std::optional<int> n) {
    {
      std::lock_guard lock(mu);
      if (n) opened.insert(*n);
      else all_open = true;
    }
    cv.notify_all();
  };
  auto entered_so_far = [&] {
    std::lock_guard lock(mu);
    return std::set<int>(entered.begin(), entered.end());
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
  // Job 0 ends: its task takes the backlog's oldest, job 2, while job 1 still holds the other.
  ASSERT_TRUE(WaitFor([&] { return entered_so_far() == std::set<int>{0, 1}; }));
  open(0);
  ASSERT_TRUE(WaitFor([&] { return entered_so_far().size() == 3; }));
  EXPECT_EQ(entered_so_far(), (std::set<int>{0, 1, 2})) << "the backlog runs oldest first";
  EXPECT_TRUE(WaitFor([&] { return admitted.load(); })) << "a slot freed up for the reader";
  open(std::nullopt);
  reader.join();
  runner.Run(job(4));
  ASSERT_TRUE(WaitFor([&] { return runner.pending() == 0 && runner.running() == 0; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order.size(), 5u);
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
