#include "common/task.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "common/console.h"

namespace common {
namespace {

// Design: a task goes straight to a thread. When a thread is idle, spawn claims it (idle_ - 1) and
// hands the task over through tasks_; otherwise spawn starts a thread with the task. So tasks_
// never holds more entries than there were idle threads, and no task ever waits for a busy one.
class Pool {
 public:
  void spawn(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (idle_ > 0) {
      --idle_;
      tasks_.push_back(std::move(fn));
      lock.unlock();
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this, first = std::move(fn)]() mutable { work(std::move(first)); }).detach();
  }

  PoolStats stats() {
    std::lock_guard<std::mutex> lock(mu_);
    return PoolStats{threads_, idle_};
  }

 private:
  void work(std::function<void()> job) {
    for (;;) {
      run(job);
      job = nullptr;
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      if (!cv_.wait_for(lock, kIdleRetire, [&] { return !tasks_.empty(); })) {
        --idle_;  // nobody claimed this thread: retire it
        --threads_;
        return;
      }
      job = std::move(tasks_.front());
      tasks_.pop_front();
    }
  }

  static void run(std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      LogLine(std::string("task ended by exception: ") + e.what());
    } catch (...) {
      LogLine("task ended by an unknown exception");
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_; one entry per claimed idle thread
  std::size_t threads_ = 0;                  // guarded by mu_
  std::size_t idle_ = 0;                     // guarded by mu_; idle threads not yet claimed
};

// Never destroyed: detached pool threads may still run while the process exits.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void spawn(std::function<void()> fn) { pool().spawn(std::move(fn)); }

PoolStats pool_stats() { return pool().stats(); }

}  // namespace common
