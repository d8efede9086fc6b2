// A serial port of the machine, opened by name at a line speed and a data size, always with no
// parity, one stop bit and no flow control. Any task may write (each call is one whole frame); one
// listener task reads. A handle owns its open device and closes it when the last holder drops it.
// On Linux the name is a device path (/dev/ttyUSB0, /dev/ttyS0, or a link to one).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"

namespace platform {

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Writes all of `data`. Frames written by different tasks at the same time never interleave.
  // Fails when the device is gone, or when it takes nothing for longer than its line speed
  // explains (a stalled device must not hold its writer forever).
  virtual common::Status Write(std::span<const std::uint8_t> data) = 0;

  // Waits up to `timeout` (negative: without limit) for input, then hands over what has arrived,
  // at most `max` bytes. `out` is empty when the time ran out; an error means the device is gone.
  virtual common::Status Read(std::size_t max, std::chrono::milliseconds timeout,
                              std::vector<std::uint8_t>& out) = 0;

  virtual const std::string& name() const = 0;
};

// Opens `name` for reading and writing. `data_bits` 5 to 8 (0 counts as 8); `baud_rate` must be a
// speed the system knows (50 to 4000000).
common::Status OpenSerialPort(const std::string& name, std::int64_t baud_rate, std::int64_t data_bits,
                              std::shared_ptr<SerialPort>& out);

}  // namespace platform
