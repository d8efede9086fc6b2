// The virtual input module's behaviour, without the pseudo-terminals: Modbus input modules at one
// or more addresses that answer the controller's read-input-registers polls from their registers,
// and that send feedback counts, input-bit reports, input-state reports, write echoes and single
// monitor bytes on command. It can lose or split its next replies to rehearse a bad line.
// main owns one and calls it from its single loop: bytes from the port, commands, timer ticks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controller/logic/serial_input_frames.h"

namespace input_module {

using Bytes = std::vector<std::uint8_t>;
using SteadyTime = std::chrono::steady_clock::time_point;
using Registers = std::array<std::uint16_t, logic::kPolledRegisters>;

// The second half of a split reply follows the first this much later (beyond the controller's
// patience for a quiet line it would be lost; below it, collected).
inline constexpr std::chrono::milliseconds kSplitGap{30};

class Module {
 public:
  using Write = std::function<void(const Bytes&)>;
  using Log = std::function<void(const std::string&)>;

  // `addresses`: the modules on the port (the first is the default of every command).
  // `write` sends on the input port, `monitor` on the monitor port (may be empty: none).
  Module(std::vector<std::uint8_t> addresses, Write write, Write monitor, Log log);

  // Bytes the controller wrote on the input port.
  void Receive(const Bytes& bytes, SteadyTime now);
  // One console or script command; false for "quit". Unknown commands log the help.
  bool Command(const std::string& line, SteadyTime now);
  // Sends what is due (second halves of split replies).
  void Tick(SteadyTime now);
  std::optional<SteadyTime> NextDue() const;

  static const char* Help();
  const Registers& registers(std::uint8_t address) { return registers_[address]; }

 private:
  void Answer(std::uint8_t address, SteadyTime now);
  void Send(const std::string& what, const Bytes& bytes);
  bool Known(std::uint8_t address) const;
  void Status();

  const std::vector<std::uint8_t> addresses_;
  const Write write_;
  const Write monitor_;
  const Log log_;
  std::map<std::uint8_t, Registers> registers_;
  int drop_ = 0;        // polls left unanswered
  bool split_ = false;  // the next reply goes out in two pieces
  std::deque<std::pair<SteadyTime, Bytes>> later_;
  std::int64_t polls_ = 0;
  std::int64_t replies_ = 0;
};

}  // namespace input_module
