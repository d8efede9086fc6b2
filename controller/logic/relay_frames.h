// The frames of the relay and device actions, byte for byte: A0 relays, Modbus relay boards
// (one channel or all eight), voltage regulators, Modbus register writes and raw data. Pure
// functions of the configured records; any task may call them. A frame we give a CRC is refused
// (with the field at fault) when a field would not fit its place, because a misaligned frame with
// a valid CRC switches the wrong output; raw bytes are sent as far as their hexadecimal goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "controller/logic/serial_ports.h"
#include "controller/model/linkage_model.h"

namespace logic {

// A frame, or why it cannot be built (naming the configured field), never both.
struct BuiltFrame {
  SerialFrame bytes;
  std::string fault;
  bool ok() const { return fault.empty(); }
};

// Sum of the bytes `hex` encodes, modulo 256, as two lowercase hex digits: the check byte of
// A0 frames.
std::string GetCheckData(std::string_view hex);

// The address byte of a relay frame: ModbusSubNo, with 0 meaning board 1.
std::int64_t RelayAddress(std::int64_t modbusSubNo);

// A0 <RelayNumber + 1> <01 on | 00 off> <check>.
BuiltFrame A0RelayFrame(std::int64_t relayNumber, bool on);
// <address> 06 00 <RelayNumber> 00 <01 on | 00 off> <CRC>.
BuiltFrame ModbusRelayFrame(std::int64_t modbusSubNo, std::int64_t relayNumber, bool on);

// The eight channels a board's all-channel write sets at once, one flag each.
inline constexpr std::size_t kAllChannelFlags = 8;
// <address> 10 00 00 00 08 10, then 00 01 for each flag that is 1 and 00 00 for any other, <CRC>.
BuiltFrame AllChannelWriteFrame(std::int64_t modbusSubNo, const std::vector<std::int64_t>& relayNumbers);
// <address> 06 00 34 00 00 <CRC>.
BuiltFrame AllChannelOffFrame(std::int64_t modbusSubNo);

// <DeviceNo> 06 00 01 00 <value> <CRC>.
BuiltFrame VoltageFrame(std::int64_t deviceNo, std::int64_t voltageValue);
// <DeviceNo> 06 <RegisterAddress: four hex digits> <Data: whole bytes of hex> <CRC>.
BuiltFrame ModbusRegisterFrame(std::int64_t deviceNo, std::string_view registerAddress, std::string_view data);

// Raw bytes of a hexadecimal text, cut at the first character that is not a hex digit.
SerialFrame RawHexFrame(std::string_view hex);
// A DownData record's bytes: MsgType 0 decodes Data as hexadecimal, any other sends Data's text.
SerialFrame DownDataFrame(const model::DownDataModel& down);

// The on and off frames of one relay action. `allChannels` when a Modbus relay writes its
// RelayNumbers flags. A relay of RelayType -1 (or an unknown type) has no frames: `none`.
struct RelayFrames {
  BuiltFrame on, off;
  bool none = false;
  bool allChannels = false;
  bool ok() const { return none || (on.ok() && off.ok()); }
  const std::string& fault() const { return on.ok() ? off.fault : on.fault; }
};
RelayFrames BuildRelayFrames(const model::RelayModel& relay);

}  // namespace logic
