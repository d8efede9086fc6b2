// Tasks: `spawn` runs a function on a bounded, cached thread pool. An idle pool thread is reused;
// when none is idle a new thread is made, up to kMaxPoolThreads. Beyond that, or when the system
// refuses a thread, the task waits in the backlog for the next free pool thread; only a full
// backlog refuses a task, with a log line. Idle threads retire after kIdleRetire of clock time.
// Any task may call spawn and pool_stats; spawn never blocks and never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <thread>

namespace common {

inline constexpr std::chrono::seconds kIdleRetire{30};
// Far above what the controller needs (its queues borrow threads only while they have work and
// its connections cost none), and far below the per-user thread limits of desktop systems.
inline constexpr std::size_t kMaxPoolThreads = 1024;
// Tasks waiting for a pool thread. A full backlog refuses the task: spawn cannot wait, because
// its caller may be the very task whose end would free a thread.
inline constexpr std::size_t kPoolBacklogCapacity = 100000;

struct PoolStats {
  std::size_t threads = 0;       // pool threads alive
  std::size_t idle = 0;          // of which waiting for work
  std::size_t peak_threads = 0;  // most threads alive at once
  std::size_t backlog = 0;       // tasks waiting for a thread now
  std::uint64_t waited = 0;      // tasks that ever had to wait in the backlog
  std::uint64_t refused = 0;     // tasks refused because the backlog was full
  std::uint64_t start_failures = 0;  // times the system refused a new thread
  std::size_t running() const { return threads - idle; }
};

struct PoolOptions {
  std::size_t max_threads = kMaxPoolThreads;
  std::size_t backlog_capacity = kPoolBacklogCapacity;
  std::chrono::seconds idle_retire = kIdleRetire;
  // Starts a thread running `body`; throws std::system_error when the system refuses one, as
  // std::thread does. Tests inject failures here.
  std::function<void(std::function<void()> body)> start_thread;
};

// A pool. The process has one behind spawn(); tests build their own to inject limits and
// failures. A pool must outlive its threads: the process pool is never destroyed, and a test pool
// waits in its destructor until every thread has left.
class ThreadPool {
 public:
  explicit ThreadPool(PoolOptions options = {});
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs fn in a task of its own, now or when a thread frees up. False when the backlog is full
  // and the task was refused (logged). An exception escaping fn is logged; the thread carries on.
  bool Spawn(std::function<void()> fn);
  // Runs fn in a task of its own only if a thread takes it at once; false (fn dropped, nothing
  // logged) when it would wait in the backlog. For work its caller can do itself instead, and
  // must, when every thread may be waiting for it.
  bool SpawnNow(std::function<void()> fn);
  PoolStats Stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process pool.
bool spawn(std::function<void()> fn);
bool spawn_now(std::function<void()> fn);
PoolStats pool_stats();

// Starts, on the process pool, a task meant to last for the whole process (a consumer loop, a
// periodic timer). Such tasks hold a thread each for good, so each is named, with the reason it
// needs a thread of its own, and listed on the diagnostics page.
bool spawn_long_lived(std::string name, std::string why, std::function<void()> fn);

struct LongLivedTask {
  std::string name;
  std::string why;
  bool running = false;  // false once it has ended
};
std::vector<LongLivedTask> long_lived_tasks();

}  // namespace common
