#include "controller/logic/RollingCounter.h"

#include <algorithm>
#include <mutex>

#include "common/console.h"

namespace logic {

common::ConcurrentMap<std::string, std::shared_ptr<RollingCounter>> mapKeys;

RollingCounter::RollingCounter(std::int64_t capacity, std::chrono::nanoseconds windowDur)
    : capacity(capacity), windowDur(windowDur) {}  // a deque grows in blocks: nothing to reserve

void RollingCounter::Add() {
  std::unique_lock lock(mu);
  auto now = common::Clock::now();
  auto cutoff = now - windowDur;
  while (!window.empty() && window.front() < cutoff) window.pop_front();
  window.push_back(now);
}

std::int64_t RollingCounter::Count() const {
  std::shared_lock lock(mu);
  auto cutoff = common::Clock::now() - windowDur;
  // Times are appended under the lock as they are read, so the window is sorted: the events
  // within it are found by a binary search rather than a walk over up to 10,000 entries.
  auto first_inside = std::partition_point(window.begin(), window.end(), [&](auto t) { return t <= cutoff; });
  return static_cast<std::int64_t>(window.end() - first_inside);
}

std::int64_t RollingCounter::CountAndClean() {
  std::unique_lock lock(mu);
  auto cutoff = common::Clock::now() - windowDur;
  while (!window.empty() && window.front() < cutoff) window.pop_front();
  return static_cast<std::int64_t>(window.size());
}

bool OverloadGuardAllows(const std::string& key, std::int64_t maxExecutions) {
  bool created = false;
  auto counter = mapKeys.get_or_create(key, [&] {
    created = true;
    return std::make_shared<RollingCounter>(kOverloadCounterCapacity, kOverloadWindow);
  });
  counter->Add();
  if (created) return true;  // the first trigger of a key always runs
  if (counter->Count() >= maxExecutions) {
    common::Print("过载保护 不执行");
    return false;
  }
  return true;
}

}  // namespace logic
