#include "controller/logic/RollingCounter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {
struct ClockSpeed {
  explicit ClockSpeed(double s) { common::Clock::set_speed(s); }
  ~ClockSpeed() { common::Clock::set_speed(1); }
};

std::vector<bool> Triggers(const std::string& key, std::int64_t max, int n) {
  std::vector<bool> runs;
  for (int i = 0; i < n; ++i) runs.push_back(OverloadGuardAllows(key, max));
  return runs;
}
}  // namespace

TEST(OverloadGuard, CountIncludesTheTriggerItself) {
  ClockSpeed fast(100);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Triggers("guard-3", 3, 4), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(Triggers("guard-1", 1, 3), (std::vector<bool>{true, false, false}));
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("过载保护 不执行\n"), std::string::npos);
  common::Clock::sleep_for(11s);
  EXPECT_TRUE(OverloadGuardAllows("guard-3", 3)) << "runs again after 10 quiet seconds";
}

TEST(RollingCounter, WindowForgetsOldEventsAndHoldsNoneAfterAdd) {
  ClockSpeed fast(100);
  RollingCounter counter(16, 10s);
  for (int i = 0; i < 5; ++i) counter.Add();
  EXPECT_EQ(counter.Count(), 5);
  common::Clock::sleep_for(6s);
  counter.Add();
  EXPECT_EQ(counter.Count(), 6);
  common::Clock::sleep_for(6s);
  EXPECT_EQ(counter.Count(), 1);
  EXPECT_EQ(counter.CountAndClean(), 1);
  counter.Add();
  EXPECT_EQ(counter.CountAndClean(), 2) << "Add already dropped the entries outside the window";
}

TEST(RollingCounter, ConcurrentAddsAreAllCounted) {
  RollingCounter counter(10000, 10s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        counter.Add();
        (void)counter.Count();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Count(), 8000);
}
