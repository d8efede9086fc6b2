#include "controller/logic/ko_follow_up.h"

#include <mutex>

#include "common/console.h"
#include "common/task.h"

namespace logic {

bool FollowUpScheduler::Schedule(common::Clock::time_point due, std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() < kCapacity) {
      items_.push(Item{due, added_++, std::move(work)});
      changed_.notify_all();
      return true;
    }
  }
  common::LogLine("follow-up dropped: " + std::to_string(kCapacity) + " follow-ups already waiting");
  return false;
}

std::size_t FollowUpScheduler::Pending() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void FollowUpScheduler::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (items_.empty()) {
      changed_.wait(lock, [&] { return !items_.empty(); });
      continue;
    }
    const common::Clock::time_point next = items_.top().due;
    if (common::Clock::now() < next) {
      // Wakes when the item is due, or when an earlier one may have been added.
      const std::uint64_t seen = added_;
      common::Clock::wait_until(lock, changed_, next, [&] { return added_ != seen; });
      continue;
    }
    std::function<void()> work = std::move(const_cast<Item&>(items_.top()).work);
    items_.pop();
    lock.unlock();
    work();
    lock.lock();
  }
}

FollowUpScheduler& FollowUps() {
  static FollowUpScheduler* scheduler = [] {
    auto* s = new FollowUpScheduler();  // its task runs until the process ends
    common::spawn_long_lived("KO follow-ups", "waits for the next delayed gift follow-up", [s] { s->Run(); });
    return s;
  }();
  return *scheduler;
}

}  // namespace logic
