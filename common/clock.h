// The one source of "now" and of sleeps for the controller's logic. At speed 1 it is the system
// clock; tests raise the speed so that minutes of game time pass in milliseconds. Any task may
// call it; the speed is normally set once, before the tasks that sleep are started.
#pragma once

#include <chrono>

namespace common {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;

  // Monotonic while the speed is unchanged: derived from the steady clock, anchored to wall time.
  static time_point now();

  // Sleeps `d` of clock time, that is d / speed of real time.
  static void sleep_for(std::chrono::nanoseconds d);

  // Clock time runs `factor` times faster than real time (factor > 0). Re-anchors so that
  // now() stays continuous.
  static void set_speed(double factor);
  static double speed();

  // Real time that `d` of clock time takes, for timed waits on queues and signals.
  static std::chrono::nanoseconds to_real(std::chrono::nanoseconds d);
};

}  // namespace common
