// One-shot event: fired once, after which every present and future waiter passes at once.
// Any task may fire or wait; used for close signals that several tasks watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

class Signal {
 public:
  // Idempotent: the first call wakes every waiter, later calls do nothing. Notifies under the
  // lock: a waiter commonly destroys the signal as soon as it passes, which must not happen while
  // fire() still touches it.
  void fire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fired_) return;
    fired_ = true;
    cv_.notify_all();
  }

  bool fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }

  void wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

  // Returns true when the signal fired within the timeout.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

}  // namespace common
