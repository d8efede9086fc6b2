// The frames the input modules send and the listeners understand: the read-input-registers poll,
// the replies to it, feedback pulses, input-bit and input-state reports. Pure functions on byte
// strings, used by the listener tasks and by the virtual input module; any task may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace logic {

using InputBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPolledRegisters = 8;
// A reply to the poll: address, function 4, byte count 16, eight registers, CRC.
inline constexpr std::size_t kRegisterReplySize = 21;
// A one-register reply (feedback pulses, reported input states): address, 4, 2, two bytes, CRC.
inline constexpr std::size_t kShortReplySize = 7;
// The echo of a write to register 2 that an input module may send among its reports.
inline constexpr std::size_t kWriteEchoSize = 8;
// Input-bit reports are at least this long; the bits are in byte 5.
inline constexpr std::size_t kInputBitsFrameSize = 7;

// Read 8 input registers from 0 of module `address`, CRC included (01 04 00 00 00 08 f1 cc).
InputBytes RegisterPollFrame(std::uint8_t address);

// The eight register values of a whole reply to the poll; nullopt unless it is exactly 21 bytes.
std::optional<std::array<std::uint16_t, kPolledRegisters>> RegisterLevels(std::span<const std::uint8_t> reply);

// The input states (1 active, 0 idle) a reply to the poll carries: at least 21 bytes, function 4,
// byte count 16; the address is not compared.
std::optional<std::array<std::int64_t, kPolledRegisters>> PolledInputStates(std::span<const std::uint8_t> reply);

// A feedback pulse report of module 1: exactly 7 bytes, address 1, function 4. True while the
// input is active (low byte of the register not 0).
std::optional<bool> FeedbackActive(std::span<const std::uint8_t> frame);

struct InputBits {
  std::uint8_t address = 0;
  std::uint8_t bits = 0;  // bit b set: input b + 1 active
};
// An input-bit report: at least 7 bytes, the address in byte 0, the bits in byte 5.
std::optional<InputBits> ReportedInputBits(std::span<const std::uint8_t> frame);

// One piece of a buffer of reported input states.
struct StateReport {
  std::uint8_t address = 0;
  std::uint8_t bits = 0;  // bit n: input n active
};
// Splits a buffer of reports from the start: 7-byte state replies (address, 4, 2, high, bits, CRC)
// and 8-byte write echoes (address, 6, 0, 2, ...), which are skipped. The parse ends at fewer
// than 7 bytes left, at an address `known` does not accept, or at anything else.
template <class Known>
std::vector<StateReport> SplitStateReports(std::span<const std::uint8_t> bytes, Known known) {
  std::vector<StateReport> reports;
  std::size_t at = 0;
  while (bytes.size() - at >= kShortReplySize) {
    const auto frame = bytes.subspan(at);
    if (!known(frame[0])) break;
    if (frame[1] == 4 && frame[2] == 2) {
      reports.push_back({frame[0], frame[4]});
      at += kShortReplySize;
    } else if (frame[1] == 6 && frame[2] == 0 && frame[3] == 2 && frame.size() >= kWriteEchoSize) {
      at += kWriteEchoSize;
    } else {
      break;
    }
  }
  return reports;
}

// Frames a module sends, for the virtual input module and tests; CRC included.
InputBytes RegisterReplyFrame(std::uint8_t address, const std::array<std::uint16_t, kPolledRegisters>& registers);
InputBytes ShortReplyFrame(std::uint8_t address, std::uint16_t value);   // address 04 02 value CRC
InputBytes InputBitsFrame(std::uint8_t address, std::uint8_t bits);      // address 06 00 00 00 bits CRC
InputBytes WriteEchoFrame(std::uint8_t address, std::uint16_t value);    // address 06 00 02 value CRC

// Two lowercase hexadecimal digits of a monitor byte ("1a").
std::string MonitorCodeText(std::uint8_t code);

}  // namespace logic
