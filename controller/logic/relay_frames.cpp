#include "controller/logic/relay_frames.h"

#include <cstdio>

#include "controller/PubCode/ModbusCRC.h"

namespace logic {

using pubcode::HexToBytes;
using pubcode::ModbusCRC;

namespace {

// Two lowercase hex digits of one byte (the caller has checked 0 to 255).
std::string Byte(std::int64_t value) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(value));
  return hex;
}

bool FitsByte(std::int64_t value) { return value >= 0 && value <= 0xff; }

std::string OutsideByte(const char* field, std::int64_t value) {
  return std::string(field) + " " + std::to_string(value) + " is outside 0-255";
}

bool AllHex(std::string_view text) {
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

BuiltFrame WithCrc(const std::string& hex) { return {HexToBytes(hex + ModbusCRC(hex)), {}}; }
BuiltFrame Refused(std::string fault) { return {{}, std::move(fault)}; }

}  // namespace

std::string GetCheckData(std::string_view hex) {
  unsigned sum = 0;
  for (std::uint8_t b : HexToBytes(hex)) sum += b;
  return Byte(sum % 256);
}

std::int64_t RelayAddress(std::int64_t modbusSubNo) { return modbusSubNo == 0 ? 1 : modbusSubNo; }

BuiltFrame A0RelayFrame(std::int64_t relayNumber, bool on) {
  // The channel byte is RelayNumber + 1; checked before adding, so no value can overflow.
  if (relayNumber < -1 || relayNumber > 0xfe) {
    return Refused("RelayNumber " + std::to_string(relayNumber) + " gives an A0 channel outside 0-255");
  }
  const std::string hex = "a0" + Byte(relayNumber + 1) + (on ? "01" : "00");
  return {HexToBytes(hex + GetCheckData(hex)), {}};
}

BuiltFrame ModbusRelayFrame(std::int64_t modbusSubNo, std::int64_t relayNumber, bool on) {
  const std::int64_t address = RelayAddress(modbusSubNo);
  if (!FitsByte(address)) return Refused(OutsideByte("ModbusSubNo", modbusSubNo));
  if (!FitsByte(relayNumber)) return Refused(OutsideByte("RelayNumber", relayNumber));
  return WithCrc(Byte(address) + "0600" + Byte(relayNumber) + (on ? "0001" : "0000"));
}

BuiltFrame AllChannelWriteFrame(std::int64_t modbusSubNo, const std::vector<std::int64_t>& relayNumbers) {
  const std::int64_t address = RelayAddress(modbusSubNo);
  if (!FitsByte(address)) return Refused(OutsideByte("ModbusSubNo", modbusSubNo));
  // The header announces exactly eight registers of sixteen bytes.
  if (relayNumbers.size() != kAllChannelFlags) {
    return Refused("RelayNumbers has " + std::to_string(relayNumbers.size()) + " entries, the all-channel write takes " +
                   std::to_string(kAllChannelFlags));
  }
  std::string hex = Byte(address) + "10" "0000" "0008" "10";  // function, first register, count, bytes
  for (std::int64_t flag : relayNumbers) hex += flag == 1 ? "0001" : "0000";
  return WithCrc(hex);
}

BuiltFrame AllChannelOffFrame(std::int64_t modbusSubNo) {
  const std::int64_t address = RelayAddress(modbusSubNo);
  if (!FitsByte(address)) return Refused(OutsideByte("ModbusSubNo", modbusSubNo));
  return WithCrc(Byte(address) + "0600340000");
}

BuiltFrame VoltageFrame(std::int64_t deviceNo, std::int64_t voltageValue) {
  if (!FitsByte(deviceNo)) return Refused(OutsideByte("DeviceNo", deviceNo));
  if (!FitsByte(voltageValue)) return Refused(OutsideByte("VoltageValue", voltageValue));
  return WithCrc(Byte(deviceNo) + "06000100" + Byte(voltageValue));
}

BuiltFrame ModbusRegisterFrame(std::int64_t deviceNo, std::string_view registerAddress, std::string_view data) {
  if (!FitsByte(deviceNo)) return Refused(OutsideByte("DeviceNo", deviceNo));
  if (registerAddress.size() != 4 || !AllHex(registerAddress)) {
    return Refused("RegisterAddress \"" + std::string(registerAddress) + "\" is not four hex digits");
  }
  if (data.size() % 2 != 0 || !AllHex(data)) return Refused("Data \"" + std::string(data) + "\" is not whole bytes of hex");
  return WithCrc(Byte(deviceNo) + "06" + std::string(registerAddress) + std::string(data));
}

SerialFrame RawHexFrame(std::string_view hex) { return HexToBytes(hex); }

SerialFrame DownDataFrame(const model::DownDataModel& down) {
  if (down.MsgType == 0) return RawHexFrame(down.Data);
  return SerialFrame(down.Data.begin(), down.Data.end());
}

RelayFrames BuildRelayFrames(const model::RelayModel& relay) {
  RelayFrames frames;
  switch (relay.RelayType) {
    case 0:
      frames.on = A0RelayFrame(relay.RelayNumber, true);
      frames.off = A0RelayFrame(relay.RelayNumber, false);
      break;
    case 1:
      if (relay.RelayNumbers.empty()) {
        frames.on = ModbusRelayFrame(relay.ModbusSubNo, relay.RelayNumber, true);
        frames.off = ModbusRelayFrame(relay.ModbusSubNo, relay.RelayNumber, false);
      } else {
        frames.allChannels = true;
        frames.on = AllChannelWriteFrame(relay.ModbusSubNo, relay.RelayNumbers);
        frames.off = AllChannelOffFrame(relay.ModbusSubNo);
      }
      break;
    case 2:
      frames.on.bytes = RawHexFrame(relay.DurationHex);
      frames.off.bytes = RawHexFrame(relay.CloseDurationHex);
      break;
    default:
      frames.none = true;
      break;
  }
  return frames;
}

}  // namespace logic
