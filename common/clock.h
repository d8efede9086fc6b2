// The one source of "now", of sleeps and of timed waits for both programs' logic. Three modes:
// real time (the default); scaled, where clock time runs `speed` times faster than real time (the
// end-to-end runs); and manual, where time stands still until a test calls Advance, which wakes
// every sleeper and every timed wait whose deadline has passed. Any task may call it; switch
// modes only while no task is waiting on the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace common {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;

  // Monotonic while the mode and speed are unchanged: derived from the steady clock, anchored to
  // wall time; in manual mode the time last set or advanced to.
  static time_point now();

  // Sleeps `d` of clock time.
  static void sleep_for(std::chrono::nanoseconds d);
  // Sleeps until clock time reaches `deadline`.
  static void sleep_until(time_point deadline);

  // Waits on `cv` (whose mutex `lock` holds) until `ready()` or until clock time reaches
  // `deadline`; returns ready(). Whoever makes ready() true must notify `cv` under the mutex.
  // `counted` false keeps the wait out of Waiters() (the pool's idle threads use that).
  template <class Ready>
  static bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                         Ready ready, bool counted = true);

  // Scaled mode: clock time runs `factor` times faster than real time (factor > 0; 1 is real
  // time). Re-anchors so that now() stays continuous. Leaves manual mode.
  static void set_speed(double factor);
  static double speed();

  // Manual mode: time stands at `start` (default: now) and moves only through Advance.
  static void SetManual();
  static void SetManual(time_point start);
  static bool manual();
  // Manual mode only: moves time forward by `d` and wakes whatever is due.
  static void Advance(duration d);

  // Manual mode: timed waits (sleeps included) whose deadline is still ahead, for tests that must
  // know a task has reached its next sleep before they advance the clock.
  static std::size_t Waiters();
  // Waits (real time, at most `limit`) until Waiters() is at least `n`. True when it is.
  static bool AwaitWaiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Real time that `d` of clock time takes in scaled mode.
  static std::chrono::nanoseconds to_real(std::chrono::nanoseconds d);

 private:
  // One timed wait in manual mode, listed from before the waiter first checks the time until it
  // returns. Advance notifies `cv` under `mu`, so a waiter cannot miss the wake-up between
  // reading the time and starting to wait.
  class ManualWait {
   public:
    ManualWait(std::mutex* mu, std::condition_variable* cv, time_point deadline, bool counted);
    ~ManualWait();
    ManualWait(const ManualWait&) = delete;
    ManualWait& operator=(const ManualWait&) = delete;

    std::mutex* const mu;
    std::condition_variable* const cv;
    const time_point deadline;
    const bool counted;
  };
  friend class ClockRegistry;
};

template <class Ready>
bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                       Ready ready, bool counted) {
  if (manual()) {
    // The caller holds the mutex, so listing the wait here orders before any Advance that could
    // otherwise slip between our reading of the time and the wait.
    ManualWait listed(lock.mutex(), &cv, deadline, counted);
    while (!ready()) {
      if (now() >= deadline) return ready();
      cv.wait(lock);
    }
    return true;
  }
  while (!ready()) {
    auto left = deadline - now();
    if (left <= duration::zero()) return ready();
    cv.wait_for(lock, to_real(left));
  }
  return true;
}

}  // namespace common
