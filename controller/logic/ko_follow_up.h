// Work due later without a thread per wait: the KO game's delayed gift follow-ups are held here in
// time order, and one long-lived task starts each when the clock reaches it. Any task may
// Schedule; the task started on first use runs the due items, each briefly (they only start tasks).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "common/clock.h"

namespace logic {

class FollowUpScheduler {
 public:
  // Items waiting at once; a full scheduler refuses the next one with a log line (the gift's own
  // executions have run; only its follow-up is lost).
  static constexpr std::size_t kCapacity = 100000;

  // Runs `work` on the scheduler's task once the clock reaches `due`. False when full.
  bool Schedule(common::Clock::time_point due, std::function<void()> work);
  std::size_t Pending() const;
  // The scheduler's loop; never returns. Run by one task only.
  void Run();

 private:
  struct Item {
    common::Clock::time_point due;
    std::uint64_t order;  // equal times run in the order they were scheduled
    std::function<void()> work;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const { return a.due != b.due ? a.due > b.due : a.order > b.order; }
  };

  mutable std::mutex mu_;
  std::condition_variable changed_;  // an item was added (notified under mu_)
  std::priority_queue<Item, std::vector<Item>, Later> items_;  // guarded by mu_
  std::uint64_t added_ = 0;                                    // guarded by mu_
};

// The process-wide scheduler; its task is started on the first call.
FollowUpScheduler& FollowUps();

}  // namespace logic
