#include "controller/logic/serial_input_frames.h"

#include "controller/PubCode/ModbusCRC.h"

namespace logic {

namespace {

InputBytes WithCrc(InputBytes frame) {
  const InputBytes crc = pubcode::HexToBytes(pubcode::ModbusCRC(pubcode::BytesToHex(frame)));
  frame.insert(frame.end(), crc.begin(), crc.end());
  return frame;
}

std::uint8_t High(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t Low(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xff); }

}  // namespace

InputBytes RegisterPollFrame(std::uint8_t address) { return WithCrc({address, 0x04, 0x00, 0x00, 0x00, 0x08}); }

std::optional<std::array<std::uint16_t, kPolledRegisters>> RegisterLevels(std::span<const std::uint8_t> reply) {
  if (reply.size() != kRegisterReplySize) return std::nullopt;
  std::array<std::uint16_t, kPolledRegisters> levels{};
  for (std::size_t r = 0; r < kPolledRegisters; ++r) {
    levels[r] = static_cast<std::uint16_t>(reply[3 + 2 * r] << 8 | reply[4 + 2 * r]);
  }
  return levels;
}

std::optional<std::array<std::int64_t, kPolledRegisters>> PolledInputStates(std::span<const std::uint8_t> reply) {
  if (reply.size() < kRegisterReplySize || reply[1] != 4 || reply[2] != 16) return std::nullopt;
  std::array<std::int64_t, kPolledRegisters> states{};
  for (std::size_t n = 0; n < kPolledRegisters; ++n) states[n] = (reply[3 + 2 * n] | reply[4 + 2 * n]) != 0 ? 1 : 0;
  return states;
}

std::optional<bool> FeedbackActive(std::span<const std::uint8_t> frame) {
  if (frame.size() != kShortReplySize || frame[0] != 1 || frame[1] != 4) return std::nullopt;
  return frame[4] != 0;
}

std::optional<InputBits> ReportedInputBits(std::span<const std::uint8_t> frame) {
  if (frame.size() < kInputBitsFrameSize) return std::nullopt;
  return InputBits{frame[0], frame[5]};
}

InputBytes RegisterReplyFrame(std::uint8_t address, const std::array<std::uint16_t, kPolledRegisters>& registers) {
  InputBytes frame{address, 0x04, 2 * kPolledRegisters};
  for (std::uint16_t v : registers) {
    frame.push_back(High(v));
    frame.push_back(Low(v));
  }
  return WithCrc(std::move(frame));
}

InputBytes ShortReplyFrame(std::uint8_t address, std::uint16_t value) {
  return WithCrc({address, 0x04, 0x02, High(value), Low(value)});
}

InputBytes InputBitsFrame(std::uint8_t address, std::uint8_t bits) {
  return WithCrc({address, 0x06, 0x00, 0x00, 0x00, bits});
}

InputBytes WriteEchoFrame(std::uint8_t address, std::uint16_t value) {
  return WithCrc({address, 0x06, 0x00, 0x02, High(value), Low(value)});
}

std::string MonitorCodeText(std::uint8_t code) { return pubcode::BytesToHex(&code, 1); }

}  // namespace logic
