// A bounded queue whose items one handler runs strictly in order, on a pool thread borrowed only
// while items wait (a serial executor): a thousand idle queues cost memory, not threads. `put`
// waits while the queue is full, so a fast producer is slowed to the handler's pace and nothing
// is dropped. Any task may put; the handler runs in one task at a time. Destroying the queue
// closes it and waits until the handler has finished the item in hand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/console.h"
#include "common/task.h"

namespace common {

template <class T>
class SerialQueue {
 public:
  using Handler = std::function<void(T&)>;

  SerialQueue(std::size_t capacity, Handler handler)
      : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity, std::move(handler))) {}
  ~SerialQueue() { state_->CloseAndWait(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Waits while full. False (the value dropped) once the queue is closed.
  bool put(T value) { return state_->Put(std::move(value), true); }
  // Never waits: false when full or closed.
  bool try_put(T value) { return state_->Put(std::move(value), false); }

  // Never waits: takes the oldest waiting item off the queue (the handler never sees it), or
  // nullopt when none waits. The item the handler has in hand is not counted.
  std::optional<T> try_take() { return state_->TryTake(); }

  // Items waiting, not counting the one the handler has in hand.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->items.size();
  }
  std::size_t capacity() const { return state_->capacity; }
  // True while a pool thread runs the handler for this queue.
  bool busy() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->draining;
  }
  // Puts that found the handler idle and so borrowed a pool thread to run it (for benchmarks).
  std::uint64_t wakeups() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->wakeups;
  }

  // Drops what waits and refuses later puts; the item in hand still finishes. Idempotent.
  void close() { state_->Close(); }

 private:
  // Shared with the drain task, so the task never meets a destroyed queue.
  struct State : std::enable_shared_from_this<State> {
    State(std::size_t cap, Handler h) : capacity(cap), handler(std::move(h)) {}

    bool Put(T value, bool wait) {
      std::unique_lock<std::mutex> lock(mu);
      if (wait) not_full.wait(lock, [&] { return closed || items.size() < capacity; });
      if (closed || items.size() >= capacity) return false;
      items.push_back(std::move(value));
      if (!draining) StartDrain(lock);
      return true;
    }

    std::optional<T> TryTake() {
      std::unique_lock<std::mutex> lock(mu);
      if (items.empty()) return std::nullopt;
      std::optional<T> value(std::move(items.front()));
      items.pop_front();
      lock.unlock();
      not_full.notify_one();
      return value;
    }

    // Requires mu held through `lock`. Borrows a pool thread for the items now waiting.
    void StartDrain(std::unique_lock<std::mutex>& lock) {
      draining = true;
      ++wakeups;
      lock.unlock();
      bool started = spawn([self = this->shared_from_this()] { self->Drain(); });
      if (started) return;
      // The pool refused (and logged it): the items stay queued for the next put to retry.
      lock.lock();
      draining = false;
      idle.notify_all();
      lock.unlock();
    }

    void Drain() {
      std::unique_lock<std::mutex> lock(mu);
      while (!items.empty()) {
        T item = std::move(items.front());
        items.pop_front();
        lock.unlock();
        not_full.notify_one();
        RunOne(item);
        lock.lock();
      }
      draining = false;
      idle.notify_all();
    }

    void RunOne(T& item) {
      try {
        handler(item);
      } catch (const std::exception& e) {
        LogLine(std::string("queue handler ended by exception: ") + e.what());
      }
    }

    void Close() {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      items.clear();
      not_full.notify_all();
    }

    void CloseAndWait() {
      Close();
      std::unique_lock<std::mutex> lock(mu);
      idle.wait(lock, [&] { return !draining; });
    }

    const std::size_t capacity;  // written once at construction
    const Handler handler;       // written once at construction; run by one task at a time
    mutable std::mutex mu;
    std::condition_variable not_full;  // an item was taken, or the queue closed
    std::condition_variable idle;      // the drain task ended
    std::deque<T> items;               // guarded by mu
    bool draining = false;             // guarded by mu; a drain task owns the handler
    bool closed = false;               // guarded by mu
    std::uint64_t wakeups = 0;         // guarded by mu
  };

  std::shared_ptr<State> state_;
};

}  // namespace common
