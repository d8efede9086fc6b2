#include "tools/virtual_rig/frames.h"

#include <cstddef>

#include "controller/PubCode/ModbusCRC.h"

namespace virtual_rig {

namespace {

constexpr std::uint8_t kA0Head = 0xA0;
constexpr std::size_t kA0FrameBytes = 4;
constexpr std::size_t kShortFrameBytes = 8;  // functions 1 to 6: address, function, 4 bytes, CRC
constexpr std::size_t kNeedMore = 0;
constexpr std::size_t kNoFrame = SIZE_MAX;

bool CrcOk(std::span<const std::uint8_t> frame) {
  if (frame.size() < 4) return false;
  const std::string body = pubcode::BytesToHex(frame.data(), frame.size() - 2);
  return pubcode::ModbusCRC(body) == pubcode::BytesToHex(frame.data() + frame.size() - 2, 2);
}

// How long the frame starting `held` is: kNeedMore when its length is not known yet, kNoFrame
// when it starts no frame we know.
std::size_t FrameLength(const Bytes& held) {
  if (held[0] == kA0Head) return held.size() < kA0FrameBytes ? kNeedMore : kA0FrameBytes;
  if (held.size() < 2) return kNeedMore;
  const std::uint8_t function = held[1];
  if (function >= 1 && function <= 6) return kShortFrameBytes;
  if (function == 0x0F || function == 0x10) return held.size() < 7 ? kNeedMore : 9 + held[6];
  return kNoFrame;
}

bool A0CheckOk(std::span<const std::uint8_t> f) {
  return static_cast<std::uint8_t>(f[0] + f[1] + f[2]) == f[3];
}

std::uint16_t Word(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }

std::string Board(std::uint8_t address) { return "relay board " + std::to_string(address); }

std::string RawMeaning(const Bytes& f) {
  std::string text = "raw " + std::to_string(f.size()) + " byte(s)";
  bool printable = !f.empty();
  for (std::uint8_t b : f) printable = printable && b >= 0x20 && b < 0x7f;
  if (printable) text += " \"" + std::string(f.begin(), f.end()) + "\"";
  return text;
}

Decoded DecodeWrite(const Bytes& f, const PortPlan& port) {
  Decoded d;
  d.address = f[0];
  d.reg = Word(f, 2);
  d.value = Word(f, 4);
  const bool board = port.relay_boards.count(d.address) > 0;
  const bool relay_shaped = d.reg < 256 && d.value <= 1;
  const bool all_off = d.reg == 0x34 && d.value == 0;
  if (d.reg == 1 && port.regulators.count(d.address)) {
    d.kind = Decoded::kRegulator;
    d.meaning = "regulator " + std::to_string(d.address) + ": level " + std::to_string(d.value);
  } else if (board && all_off) {
    d.kind = Decoded::kAllOff;
    d.meaning = Board(d.address) + ": all off";
  } else if (board && relay_shaped) {
    d.kind = Decoded::kRelay;
  } else if (port.register_devices.count(d.address)) {
    d.kind = Decoded::kRegisterWrite;
  } else if (all_off) {
    d.kind = Decoded::kAllOff;
    d.meaning = Board(d.address) + " (not configured): all off";
  } else if (relay_shaped) {
    d.kind = Decoded::kRelay;
  } else {
    d.kind = Decoded::kRegisterWrite;
  }
  if (d.kind == Decoded::kRelay) {
    d.channel = d.reg;
    d.on = d.value == 1;
    d.meaning = Board(d.address) + (board ? "" : " (not configured)") + ": relay " + std::to_string(d.channel + 1) +
                (d.on ? " on" : " off");
  } else if (d.kind == Decoded::kRegisterWrite) {
    d.meaning = "device " + std::to_string(d.address) + ": register " + std::to_string(d.reg) + " = " +
                std::to_string(d.value);
  }
  return d;
}

Decoded DecodeMultiple(const Bytes& f, const PortPlan& port) {
  Decoded d;
  d.address = f[0];
  d.reg = Word(f, 2);
  const std::uint16_t count = Word(f, 4);
  const std::size_t data_bytes = f[6];
  const bool board = port.relay_boards.count(d.address) > 0;
  if (d.reg == 6 && count == 2 && data_bytes == 4 && !(board && !port.displays.count(d.address))) {
    d.kind = Decoded::kDisplay;
    d.value = static_cast<std::int64_t>(std::uint32_t{f[7]} << 24 | std::uint32_t{f[8]} << 16 | f[9] << 8 | f[10]);
    d.meaning = "display " + std::to_string(d.address) + (port.displays.count(d.address) ? "" : " (not configured)") +
                ": " + std::to_string(d.value);
  } else if (d.reg == 0 && data_bytes == 2u * count && count > 0) {
    d.kind = Decoded::kAllChannels;
    std::string flags;
    for (std::size_t k = 0; k < count; ++k) {
      d.channels.push_back(Word(f, 7 + 2 * k) == 1);
      if (k) flags += ',';
      flags += d.channels.back() ? '1' : '0';
    }
    d.meaning = Board(d.address) + (board ? "" : " (not configured)") + ": all channels " + flags;
  } else {
    d.kind = Decoded::kRegisterWrite;
    d.value = data_bytes >= 2 ? Word(f, 7) : 0;
    d.meaning = "device " + std::to_string(d.address) + ": " + std::to_string(count) + " register(s) from " +
                std::to_string(d.reg);
  }
  return d;
}

}  // namespace

void ModbusSplitter::Push(std::span<const std::uint8_t> bytes, std::vector<Bytes>& out) {
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  while (!held_.empty()) {
    const std::size_t length = FrameLength(held_);
    if (length == kNeedMore || (length != kNoFrame && held_.size() < length && length <= kMaxModbusFrame)) return;
    const std::span<const std::uint8_t> head(held_.data(), std::min(length, held_.size()));
    const bool whole = length != kNoFrame && held_.size() >= length &&
                       (length == kA0FrameBytes && held_[0] == kA0Head ? A0CheckOk(head) : CrcOk(head));
    if (!whole) {
      // Raw data or noise: nothing inside tells where it ends, so all of it is one piece.
      out.push_back(std::move(held_));
      held_.clear();
      return;
    }
    out.emplace_back(head.begin(), head.end());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(length));
  }
}

void ModbusSplitter::Flush(std::vector<Bytes>& out) {
  if (held_.empty()) return;
  out.push_back(std::move(held_));
  held_.clear();
}

Decoded DecodeFrame(const Bytes& f, const PortPlan& port) {
  Decoded d;
  if (f.size() == kA0FrameBytes && f[0] == kA0Head && A0CheckOk(f)) {
    d.kind = Decoded::kA0Relay;
    d.channel = f[1] - 1;
    d.on = f[2] == 1;
    d.meaning = "A0 relay " + std::to_string(f[1]) + (d.on ? " on" : " off");
    return d;
  }
  if (f.size() >= kShortFrameBytes && CrcOk(f)) {
    if (f[1] == 0x04 && f.size() == kShortFrameBytes) {
      d.kind = Decoded::kPoll;
      d.address = f[0];
      d.meaning = "poll of input module " + std::to_string(f[0]);
      return d;
    }
    if (f[1] == 0x06 && f.size() == kShortFrameBytes) return DecodeWrite(f, port);
    if (f[1] == 0x10 && f.size() >= 11 && f.size() == 9u + f[6]) return DecodeMultiple(f, port);
  }
  d.meaning = RawMeaning(f);
  return d;
}

}  // namespace virtual_rig
