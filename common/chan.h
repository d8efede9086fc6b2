// Bounded blocking queue between tasks: `put` waits while the queue is full, `take` waits while it
// is empty, so a fast producer is slowed to its consumer's pace and nothing is dropped.
// Any number of producer and consumer tasks may use one queue. `close` ends it: waiting and later
// puts fail, takes drain what is left and then report the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"

namespace common {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits while full. Returns false (and drops the value) once the queue is closed.
  bool put(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!closed_ && items_.size() >= capacity_) {
      ++waiting_putters_;
      not_full_.wait(lock);
      --waiting_putters_;
    }
    if (closed_) return false;
    return push_locked(lock, std::move(value));
  }

  // Never waits: false when full or closed.
  bool try_put(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return push_locked(lock, std::move(value));
  }

  // Waits while empty. nullopt once the queue is closed and drained.
  std::optional<T> take() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!closed_ && items_.empty()) {
      ++waiting_takers_;
      not_empty_.wait(lock);
      --waiting_takers_;
    }
    return pop_locked(lock);
  }

  std::optional<T> try_take() {
    std::unique_lock<std::mutex> lock(mu_);
    return pop_locked(lock);
  }

  // Waits at most `timeout` of clock time for an element (see Clock for the manual mode).
  template <class Rep, class Period>
  std::optional<T> take_for(std::chrono::duration<Rep, Period> timeout) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_takers_;
    Clock::wait_until(lock, not_empty_, deadline, [&] { return closed_ || !items_.empty(); });
    --waiting_takers_;
    return pop_locked(lock);
  }

  // Idempotent; wakes every waiting producer and consumer.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // Both require mu_ held through `lock` and release it before waking the other side, which is
  // only woken when someone waits (a notify is a system call).
  bool push_locked(std::unique_lock<std::mutex>& lock, T value) {
    items_.push_back(std::move(value));
    bool wake = waiting_takers_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    bool wake = waiting_putters_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;  // written once at construction
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::size_t waiting_takers_ = 0;   // guarded by mu_
  std::size_t waiting_putters_ = 0;  // guarded by mu_
};

}  // namespace common
