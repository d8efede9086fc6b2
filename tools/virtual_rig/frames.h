// The frames the controller writes to relay boards, regulators, LED displays and input modules,
// read back: a splitter that cuts what a port delivers into whole frames (several may arrive in
// one read, one may arrive in pieces), and a decoder that names each frame by the device the
// configuration puts at its address. Pure; a splitter belongs to the rig's loop.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/virtual_rig/rig_plan.h"

namespace virtual_rig {

using Bytes = std::vector<std::uint8_t>;

// Longest frame the splitter waits for: an all-channel write of 8 channels is 25 bytes, but a
// write of multiple registers may carry up to 255 data bytes.
inline constexpr std::size_t kMaxModbusFrame = 9 + 255;

class ModbusSplitter {
 public:
  // Appends `bytes` and takes out every whole frame. Bytes that form no frame known here (raw
  // data, noise) are taken out as one piece.
  void Push(std::span<const std::uint8_t> bytes, std::vector<Bytes>& out);
  // The line went quiet: a frame still unfinished will not be, so it is taken out as it is.
  void Flush(std::vector<Bytes>& out);
  bool unfinished() const { return !held_.empty(); }

 private:
  Bytes held_;
};

struct Decoded {
  enum Kind {
    kRelay,          // one channel of a Modbus relay board
    kA0Relay,        // one channel of the A0 board
    kAllChannels,    // the eight channels of a board at once
    kAllOff,         // a board's all-channel off
    kRegulator,      // a voltage regulator's level
    kDisplay,        // an LED display's number
    kRegisterWrite,  // a write of one register to another device
    kPoll,           // an input module's read-input-registers request
    kRaw,            // anything else
  };
  Kind kind = kRaw;
  std::uint8_t address = 0;
  int channel = 0;                   // kRelay, kA0Relay: 0-based (RelayNumber)
  bool on = false;                   // kRelay, kA0Relay
  std::vector<bool> channels;        // kAllChannels
  std::int64_t value = 0;            // kRegulator level, kDisplay number, kRegisterWrite value
  std::uint16_t reg = 0;             // kRegisterWrite
  std::string meaning;               // for the console and the view
};

// `frame` as the device that `port` has at its address understands it.
Decoded DecodeFrame(const Bytes& frame, const PortPlan& port);

}  // namespace virtual_rig
