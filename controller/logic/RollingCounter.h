// Thread-safe count of events in a sliding time window, and the per-key overload guard built on it
// (a key stops running while it was triggered too often within the last 10 seconds). Any task may
// call any method; Add and CountAndClean are exclusive, Count calls may overlap each other.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/clock.h"
#include "common/concurrent_map.h"

namespace logic {

class RollingCounter {
 public:
  RollingCounter(std::int64_t capacity, std::chrono::nanoseconds windowDur);

  void Add();                    // records one event now, dropping those that left the window
  std::int64_t Count() const;    // events within the window ending now
  std::int64_t CountAndClean();  // drops the events that left the window, returns the rest

 private:
  mutable std::shared_mutex mu;
  std::deque<common::Clock::time_point> window;  // guarded by mu; oldest first
  const std::int64_t capacity;                   // room asked for up front; not a limit
  const std::chrono::nanoseconds windowDur;
};

inline constexpr std::int64_t kOverloadCounterCapacity = 10000;
inline constexpr std::chrono::seconds kOverloadWindow{10};

// Per-key counters of the overload guard.
extern common::ConcurrentMap<std::string, std::shared_ptr<RollingCounter>> mapKeys;

// The overload guard for a key whose linkage allows at most `maxExecutions` runs in 10 s
// (only called when maxExecutions > 0): true when the key may run. The trigger itself counts.
// Prints "过载保护 不执行" when the key is skipped.
bool OverloadGuardAllows(const std::string& key, std::int64_t maxExecutions);

}  // namespace logic
