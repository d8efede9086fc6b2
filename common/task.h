// Tasks: `spawn` runs a function on a cached thread pool. An idle pool thread is reused; when none
// is idle a new thread is made at once, so a task that blocks (sleep, queue, I/O) never holds up
// another. Idle threads retire after kIdleRetire. Any task may call spawn and pool_stats.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace common {

inline constexpr std::chrono::seconds kIdleRetire{30};

// Runs fn in a task of its own. An exception escaping fn is logged and the thread carries on.
void spawn(std::function<void()> fn);

struct PoolStats {
  std::size_t threads = 0;  // pool threads alive
  std::size_t idle = 0;     // of which waiting for work
  std::size_t running() const { return threads - idle; }
};
PoolStats pool_stats();

}  // namespace common
