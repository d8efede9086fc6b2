#include "controller/logic/timed_execution.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/event_execution.h"

namespace logic {
namespace {

using common::Clock;

// Longer intervals wait this long: far beyond any run of the controller, and clear of the
// overflow of the clock's nanosecond durations.
constexpr std::int64_t kMaxIntervalSeconds = 10LL * 365 * 24 * 60 * 60;

struct TimedEntry {
  std::string key;
  Clock::duration interval;
  Clock::time_point due;
  bool running = false;  // an execution of this entry is under way
};

class Schedule final : public TimedExecutionSchedule, public std::enable_shared_from_this<Schedule> {
 public:
  Schedule(std::vector<TimedEntry> entries, KeyExecutor execute)
      : execute_(std::move(execute)), entries_(std::move(entries)) {}

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

  std::size_t Executing() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = static_cast<std::size_t>(finished_ - seen_);
    for (const auto& e : entries_) n += e.running ? 1 : 0;
    return n;
  }

  // The scheduler task: sleeps until the earliest due entry, then starts every entry that is due.
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      std::optional<Clock::time_point> next = NextDueLocked();
      seen_ = finished_;
      auto woken = [&] { return stopped_ || finished_ != seen_; };
      if (!next) {
        changed_.wait(lock, woken);  // every entry is executing
      } else if (Clock::now() < *next) {
        Clock::wait_until(lock, changed_, *next, woken);
      } else {
        StartDueLocked(lock);
      }
    }
  }

 private:
  // Requires mu_. The earliest due time among the entries not executing.
  std::optional<Clock::time_point> NextDueLocked() const {
    std::optional<Clock::time_point> next;
    for (const auto& e : entries_) {
      if (!e.running && (!next || e.due < *next)) next = e.due;
    }
    return next;
  }

  // Requires mu_ held through `lock`; releases it only to run an execution that found no task.
  void StartDueLocked(std::unique_lock<std::mutex>& lock) {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].running || entries_[i].due > now) continue;
      entries_[i].running = true;
      auto self = shared_from_this();
      if (common::spawn([self, i] { self->Execute(i); })) continue;
      lock.unlock();  // refused (logged by spawn): run it here, late rather than never
      Execute(i);
      lock.lock();
    }
  }

  void Execute(std::size_t i) {
    execute_(entries_[i].key, 0);  // key and interval never change after construction
    {
      std::lock_guard<std::mutex> lock(mu_);
      entries_[i].due = Clock::now() + entries_[i].interval;
      entries_[i].running = false;
      ++finished_;
    }
    changed_.notify_all();
  }

  const KeyExecutor execute_;  // written once at construction
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<TimedEntry> entries_;  // due and running guarded by mu_; key and interval fixed
  std::uint64_t finished_ = 0;       // guarded by mu_: executions finished, wakes the scheduler
  std::uint64_t seen_ = 0;           // guarded by mu_: of those, the ones the scheduler took in
  bool stopped_ = false;             // guarded by mu_
};

}  // namespace

std::shared_ptr<TimedExecutionSchedule> StartTimedExecutions(const std::vector<model::TimedExecutionModel>& entries,
                                                             KeyExecutor execute) {
  const Clock::time_point start = Clock::now();
  std::vector<TimedEntry> usable;
  for (const auto& e : entries) {
    if (e.TimeInterval <= 0) continue;
    Clock::duration interval = std::chrono::seconds(std::min(e.TimeInterval, kMaxIntervalSeconds));
    usable.push_back({e.Key, interval, start + interval});
  }
  if (usable.empty()) return nullptr;
  auto schedule = std::make_shared<Schedule>(std::move(usable), std::move(execute));
  if (!common::spawn_long_lived("timed executions", "sleeps until the next timed key is due",
                                [schedule] { schedule->Run(); })) {
    return nullptr;
  }
  return schedule;
}

void TimeExecution() { StartTimedExecutions(app::SettingModel.TimedExecutions, EventExecution); }

}  // namespace logic
