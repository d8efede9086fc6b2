// The read side of one input port, as its listener task sees it: reads that wait for the first
// byte and then collect a reply until it is complete, and the way back after the device went away
// (a pause on the clock, then the port's current handle, or the port opened again by name).
// One listener task owns each InputPort; the port table it consults is shared with the writers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "controller/platform/serial_port.h"

namespace logic {

// After a failed read the listener waits this much clock time before it tries the port again, so
// an unplugged device costs one open attempt per pause instead of a spinning core.
inline constexpr std::chrono::seconds kRelistenPause{1};
// Once a reply has begun, the line staying quiet this long means the rest is not coming. Real
// time: it measures a physical line, which a test's manual clock must not stretch.
inline constexpr std::chrono::milliseconds kReplyQuiet{100};

class InputPort {
 public:
  // `stop` (may be null: never) ends the listener at its next pause or failed read; tests use it.
  InputPort(std::int64_t index, std::shared_ptr<platform::SerialPort> port, const std::atomic<bool>* stop);

  // Reads into `out` until it holds at least `want` bytes, at most `max` in all: the first read
  // waits up to `first_wait` (negative: without limit), later ones kReplyQuiet. `out` is shorter
  // than `want` when the line went quiet. An error means the device is gone.
  common::Status Collect(std::size_t want, std::size_t max, std::chrono::milliseconds first_wait,
                         std::vector<std::uint8_t>& out);

  // Drops whatever waits in the port (a reply that came too late). False when the read failed.
  bool Flush();

  // After a failed read: logs the failure (once per outage), pauses kRelistenPause of clock
  // time, then takes the port's handle from the port table; when the table still holds the failed
  // handle, opens the port again by its configured name and installs it there. False once stopped.
  bool Recover(const common::Status& failure);

  bool stopped() const { return stop_ != nullptr && stop_->load(); }
  std::int64_t index() const { return index_; }

 private:
  void Resumed();

  const std::int64_t index_;
  std::shared_ptr<platform::SerialPort> port_;  // the listener task only
  const std::atomic<bool>* const stop_;
  bool down_ = false;  // the listener task only: a failure was logged and no read has worked since
};

}  // namespace logic
