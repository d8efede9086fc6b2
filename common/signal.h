// One-shot event: fired once, after which every present and future waiter passes at once.
// Any task may fire or wait; used for close signals that several tasks watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/clock.h"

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

  // Returns true when the signal fired within `timeout` of clock time.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    std::unique_lock<std::mutex> lock(mu_);
    return Clock::wait_until(lock, cv_, deadline, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // notified under mu_ (see fire)
  bool fired_ = false;  // guarded by mu_
};

}  // namespace common
