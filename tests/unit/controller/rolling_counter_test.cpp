// The sliding-window counter and the overload guard built on it, on the manual clock: the window's
// edge is checked to the millisecond.
#include "controller/logic/RollingCounter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace logic;

using namespace std::chrono_literals;

namespace {

class ManualClock : public testing::Test {
 protected:
  void SetUp() override { common::Clock::SetManual(); }
  void TearDown() override { common::Clock::set_speed(1); }
};

using OverloadGuard = ManualClock;
using RollingCounterWindow = ManualClock;

// Fires `key` `n` times at once; what the guard allowed each time.
std::vector<bool> Triggers(const std::string& key, std::int64_t max, int n) {
  std::vector<bool> runs;
  for (int i = 0; i < n; ++i) runs.push_back(OverloadGuardAllows(key, max));
  return runs;
}

}  // namespace

TEST_F(OverloadGuard, CountIncludesTheTriggerItselfAndFreesTheKeyTenSecondsLater) {
  // The guard's counters live for the process; each run starts them afresh.
  for (const char* key : {"guard-3", "guard-3-later", "guard-1"}) mapKeys.erase(key);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Triggers("guard-3", 3, 4), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(Triggers("guard-3-later", 3, 4), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(Triggers("guard-1", 1, 3), (std::vector<bool>{true, false, false}));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("过载保护 不执行\n"), std::string::npos);

  common::Clock::Advance(9999ms);
  EXPECT_FALSE(OverloadGuardAllows("guard-3", 3)) << "the burst is still inside the window";
  common::Clock::Advance(1ms);
  EXPECT_TRUE(OverloadGuardAllows("guard-3-later", 3)) << "runs again once the burst is ten seconds old";
}

TEST_F(RollingCounterWindow, ForgetsEventsTenSecondsOldAndHoldsNoneAfterAdd) {
  RollingCounter counter(16, 10s);
  for (int i = 0; i < 5; ++i) counter.Add();
  EXPECT_EQ(counter.Count(), 5);
  common::Clock::Advance(6s);
  counter.Add();
  EXPECT_EQ(counter.Count(), 6);
  common::Clock::Advance(3999ms);
  EXPECT_EQ(counter.Count(), 6);
  common::Clock::Advance(1ms);
  EXPECT_EQ(counter.Count(), 1) << "the first five are ten seconds old";
  common::Clock::Advance(1ms);
  EXPECT_EQ(counter.CountAndClean(), 1);
  counter.Add();
  EXPECT_EQ(counter.CountAndClean(), 2) << "Add already dropped the entries outside the window";
}

TEST_F(RollingCounterWindow, ConcurrentAddsAreAllCounted) {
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
