#include "common/task.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "common/clock.h"
#include "common/console.h"

namespace common {

// Design: a task goes to an idle thread when there is one (the task is handed into that thread's
// own slot), else to a new thread while the pool is under its limit, else into backlog. A thread
// that finishes a task takes the backlog's oldest before it goes idle. Idle threads form a stack
// and the most recently idled one is claimed first, so after a burst a trickle of tasks keeps
// reusing the same few threads and the rest reach their retirement; handing out the oldest idle
// thread instead would keep every thread of the burst alive for as long as the trickle lasts.
// Every count changes under mu, so the stats never drift from the threads that exist, even when
// the system refuses to make one.
struct ThreadPool::State : std::enable_shared_from_this<ThreadPool::State> {
  explicit State(PoolOptions o) : options(std::move(o)) {
    if (!options.start_thread) {
      options.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    }
  }

  // Where an idle thread waits for a task handed to it; lives on that thread's stack.
  struct IdleSlot {
    std::condition_variable cv;
    std::function<void()> job;  // guarded by mu
    bool claimed = false;       // guarded by mu
  };

  bool Spawn(std::function<void()> fn, bool may_wait);
  void Work(std::function<void()> job);
  // Requires mu held. Takes the next job for a thread that has finished one.
  bool NextJob(std::unique_lock<std::mutex>& lock, std::function<void()>& job);
  bool StartThread(std::function<void()>& fn);
  bool Queue(std::unique_lock<std::mutex>& lock, std::function<void()> fn);
  static void Run(std::function<void()>& job);

  PoolOptions options;  // written once at construction
  mutable std::mutex mu;
  std::condition_variable gone_cv;  // a thread left (for the destructor of a test pool)
  std::vector<IdleSlot*> idle;      // guarded by mu; the idle threads, the most recently idled last
  std::deque<std::function<void()>> backlog;  // guarded by mu; waiting for any thread
  PoolStats stats;                            // guarded by mu
  bool closing = false;                       // guarded by mu
  bool failing = false;                       // guarded by mu; the last thread start failed
};

bool ThreadPool::State::Spawn(std::function<void()> fn, bool may_wait) {
  std::unique_lock<std::mutex> lock(mu);
  if (!idle.empty()) {
    IdleSlot* slot = idle.back();
    idle.pop_back();
    --stats.idle;
    slot->job = std::move(fn);
    slot->claimed = true;
    slot->cv.notify_one();  // under mu: a thread about to retire must see the claim or be woken
    return true;
  }
  if (stats.threads >= options.max_threads) return may_wait && Queue(lock, std::move(fn));
  ++stats.threads;
  stats.peak_threads = std::max(stats.peak_threads, stats.threads);
  lock.unlock();
  if (StartThread(fn)) return true;
  lock.lock();
  --stats.threads;
  ++stats.start_failures;
  bool first = !failing;
  failing = true;
  bool queued = may_wait && Queue(lock, std::move(fn));
  if (!may_wait) lock.unlock();
  if (first) LogLine("task pool: the system refused a new thread; tasks wait for a running one");
  return queued;
}

bool ThreadPool::State::StartThread(std::function<void()>& fn) {
  try {
    options.start_thread([self = shared_from_this(), first = fn]() mutable { self->Work(std::move(first)); });
    std::lock_guard<std::mutex> lock(mu);
    failing = false;
    return true;
  } catch (const std::system_error&) {
    return false;  // fn is untouched: the body took a copy
  }
}

bool ThreadPool::State::Queue(std::unique_lock<std::mutex>& lock, std::function<void()> fn) {
  if (backlog.size() >= options.backlog_capacity) {
    ++stats.refused;
    std::uint64_t refused = stats.refused;
    lock.unlock();
    // One line per refusal, but only on powers of two: a flood cannot flood the log too.
    if ((refused & (refused - 1)) == 0)
      LogLine("task pool: backlog full, task refused (" + std::to_string(refused) + " refused so far)");
    return false;
  }
  backlog.push_back(std::move(fn));
  ++stats.waited;
  return true;
}

void ReleaseFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void ThreadPool::State::Work(std::function<void()> job) {
  for (;;) {
    Run(job);
    job = nullptr;
    std::unique_lock<std::mutex> lock(mu);
    if (!NextJob(lock, job)) {
      --stats.threads;
      const bool last_idle_gone = stats.idle == 0;
      gone_cv.notify_all();
      lock.unlock();
      // The last idle thread of a burst hands back what the retired threads' allocator arenas
      // still hold: glibc keeps freed memory per arena, and a burst of a thousand tasks would
      // otherwise leave the process megabytes above where it started.
      if (last_idle_gone) ReleaseFreedMemory();
      return;
    }
  }
}

bool ThreadPool::State::NextJob(std::unique_lock<std::mutex>& lock, std::function<void()>& job) {
  if (!backlog.empty()) {
    job = std::move(backlog.front());
    backlog.pop_front();
    return true;
  }
  IdleSlot slot;
  idle.push_back(&slot);
  ++stats.idle;
  auto deadline = Clock::now() + options.idle_retire;
  Clock::wait_until(lock, slot.cv, deadline, [&] { return slot.claimed || closing; }, false);
  if (slot.claimed) {
    job = std::move(slot.job);
    return true;
  }
  // Nobody claimed this thread: retire it.
  idle.erase(std::find(idle.begin(), idle.end(), &slot));
  --stats.idle;
  return false;
}

void ThreadPool::State::Run(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    LogLine(std::string("task ended by exception: ") + e.what());
  } catch (...) {
    LogLine("task ended by an unknown exception");
  }
}

ThreadPool::ThreadPool(PoolOptions options) : state_(std::make_shared<State>(std::move(options))) {}

ThreadPool::~ThreadPool() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->closing = true;
  for (auto* slot : state_->idle) slot->cv.notify_one();
  state_->gone_cv.wait(lock, [&] { return state_->stats.threads == 0; });
}

bool ThreadPool::Spawn(std::function<void()> fn) { return state_->Spawn(std::move(fn), true); }

bool ThreadPool::SpawnNow(std::function<void()> fn) { return state_->Spawn(std::move(fn), false); }

PoolStats ThreadPool::Stats() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  PoolStats s = state_->stats;
  s.backlog = state_->backlog.size();
  return s;
}

namespace {
// Never destroyed: detached pool threads may still run while the process exits.
ThreadPool& ProcessPool() {
  static auto* pool = new ThreadPool();
  return *pool;
}
}  // namespace

bool spawn(std::function<void()> fn) { return ProcessPool().Spawn(std::move(fn)); }

bool spawn_now(std::function<void()> fn) { return ProcessPool().SpawnNow(std::move(fn)); }

namespace {
struct LongLivedRegistry {
  std::mutex mu;
  std::vector<LongLivedTask> tasks;  // guarded by mu; an entry per task ever started
};
LongLivedRegistry& LongLived() {
  static auto* registry = new LongLivedRegistry();  // never destroyed: its tasks run at exit
  return *registry;
}
void MarkEnded(std::size_t index) {
  std::lock_guard<std::mutex> lock(LongLived().mu);
  LongLived().tasks[index].running = false;
}
}  // namespace

bool spawn_long_lived(std::string name, std::string why, std::function<void()> fn) {
  std::size_t index;
  {
    std::lock_guard<std::mutex> lock(LongLived().mu);
    index = LongLived().tasks.size();
    LongLived().tasks.push_back(LongLivedTask{std::move(name), std::move(why), true});
  }
  bool started = spawn([index, fn = std::move(fn)] {
    struct Ended {
      std::size_t index;
      ~Ended() { MarkEnded(index); }
    } ended{index};
    fn();
  });
  if (!started) MarkEnded(index);
  return started;
}

std::vector<LongLivedTask> long_lived_tasks() {
  std::lock_guard<std::mutex> lock(LongLived().mu);
  return LongLived().tasks;
}

PoolStats pool_stats() { return ProcessPool().Stats(); }

}  // namespace common
