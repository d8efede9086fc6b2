// Pseudo-terminals for the simulators (the pinball machine, the input module, the virtual rig):
// the simulator keeps the master end and the controller opens the device path, as it would a
// serial port. Each tool's main thread calls these at start-up and in its poll loop; nothing
// here owns state beyond the descriptors it hands back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/status.h"

namespace sim_pty {

struct Pty {
  int master = -1;   // the simulator's end
  int device = -1;   // kept open here too, so the master never reads as hung up while the controller is away
  std::string path;  // the device path, /dev/pts/N
};

// Opens a raw pseudo-terminal, so nothing is echoed back before the controller sets it up.
// `nonblocking` makes the master drop what nobody reads instead of stalling its writer.
common::Status Open(bool nonblocking, Pty* out);

// Makes `link` a symbolic link to the pty's device path, replacing whatever was there.
common::Status Link(const Pty& pty, const std::string& link);

// Writes all of `bytes`, again after an interrupted write; gives up on an error (a gone reader).
void WriteAll(int fd, std::span<const std::uint8_t> bytes);

// Milliseconds from `now` until `due` for poll(), rounded up; -1 (wait for ever) when nothing is due.
int PollWaitMs(std::optional<std::chrono::steady_clock::time_point> due, std::chrono::steady_clock::time_point now);

}  // namespace sim_pty
