// Timed executions on the manual clock: which entries run, and at which seconds after start-up.
#include "controller/logic/timed_execution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock.h"

using namespace logic;
using common::Clock;
using namespace std::chrono_literals;

namespace {

model::TimedExecutionModel Entry(std::int64_t interval, std::string key) {
  model::TimedExecutionModel e;
  e.TimeInterval = interval;
  e.Key = std::move(key);
  return e;
}

// Seconds after start at which each key was executed.
class Recorder {
 public:
  explicit Recorder(Clock::time_point start) : start_(start) {}
  KeyExecutor Executor() {
    return [this](const std::string& key, std::int64_t count) {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_EQ(count, 0);
      runs_[key].push_back(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count());
    };
  }
  std::map<std::string, std::vector<std::int64_t>> runs() {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }

 private:
  const Clock::time_point start_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::int64_t>> runs_;  // guarded by mu_
};

// Once the due executions have returned (all but `hanging` of them) and the scheduler sleeps
// again, moves the clock on.
bool AdvanceWhenIdle(TimedExecutionSchedule& schedule, Clock::duration d, std::size_t hanging = 0) {
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (schedule.Executing() != hanging || Clock::Waiters() < 1) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  Clock::Advance(d);
  return true;
}

// Stops the schedule and waits until its scheduler no longer sleeps on the clock, so the next
// test counts only its own.
bool Stop(TimedExecutionSchedule& schedule) {
  schedule.Stop();
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (Clock::Waiters() != 0) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

TEST(TimedExecution, EntriesRunEveryIntervalFromStartAndZeroNeverRuns) {
  Clock::SetManual();
  Recorder recorder(Clock::now());
  auto schedule = StartTimedExecutions({Entry(0, "zero"), Entry(-3, "negative"), Entry(5, "five"), Entry(2, "two")},
                                       recorder.Executor());
  ASSERT_NE(schedule, nullptr);
  for (int second = 1; second <= 16; ++second) ASSERT_TRUE(AdvanceWhenIdle(*schedule, 1s)) << second;
  ASSERT_TRUE(AdvanceWhenIdle(*schedule, 0s));
  ASSERT_TRUE(Stop(*schedule));

  auto runs = recorder.runs();
  EXPECT_EQ(runs["five"], (std::vector<std::int64_t>{5, 10, 15}));
  EXPECT_EQ(runs["two"], (std::vector<std::int64_t>{2, 4, 6, 8, 10, 12, 14, 16}));
  EXPECT_EQ(runs.count("zero"), 0u);
  EXPECT_EQ(runs.count("negative"), 0u);
}

// The next run of an entry is due one interval after its previous run returned, and a slow
// entry holds back no other.
TEST(TimedExecution, ASlowExecutionDelaysOnlyItsOwnEntry) {
  Clock::SetManual();
  Recorder recorder(Clock::now());
  KeyExecutor record = recorder.Executor();
  std::atomic<bool> release{false};
  KeyExecutor execute = [&](const std::string& key, std::int64_t count) {
    record(key, count);
    if (key == "slow" && !release.load()) {
      while (!release.load()) std::this_thread::yield();
    }
  };
  auto schedule = StartTimedExecutions({Entry(3, "slow"), Entry(1, "quick")}, execute);
  ASSERT_NE(schedule, nullptr);
  for (int second = 1; second <= 3; ++second) ASSERT_TRUE(AdvanceWhenIdle(*schedule, 1s));
  // "slow" counts as executing from the moment its task is asked for; the clock moves on only
  // once the task has begun (and noted the time).
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (recorder.runs()["slow"].empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "\"slow\" never began";
    std::this_thread::yield();
  }
  // From 3 s on "slow" hangs, and "quick" still runs each second.
  for (int second = 4; second <= 6; ++second) ASSERT_TRUE(AdvanceWhenIdle(*schedule, 1s, 1));
  ASSERT_TRUE(AdvanceWhenIdle(*schedule, 0s, 1));
  release = true;  // "slow" returns at 6 s, so its next run is due at 9 s
  for (int second = 7; second <= 9; ++second) ASSERT_TRUE(AdvanceWhenIdle(*schedule, 1s));
  ASSERT_TRUE(AdvanceWhenIdle(*schedule, 0s));
  ASSERT_TRUE(Stop(*schedule));

  auto runs = recorder.runs();
  EXPECT_EQ(runs["slow"], (std::vector<std::int64_t>{3, 9}));
  EXPECT_EQ(runs["quick"], (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(TimedExecution, NoUsableEntryStartsNoTask) {
  EXPECT_EQ(StartTimedExecutions({}, [](const std::string&, std::int64_t) {}), nullptr);
  EXPECT_EQ(StartTimedExecutions({Entry(0, "A"), Entry(-1, "B")}, [](const std::string&, std::int64_t) {}), nullptr);
}
