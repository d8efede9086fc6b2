#include "controller/logic/color_sensor_reply.h"

#include "controller/PubCode/ModbusCRC.h"

namespace logic {

std::size_t SensorReplyLength(std::span<const std::uint8_t> reply) {
  if (reply.size() < 3) return 0;
  if (reply[1] & 0x80) return 5;  // exception: address, function, code, CRC
  return 3 + reply[2] + 2;
}

common::Status SensorColor(std::span<const std::uint8_t> reply, Rgb& out) {
  const std::size_t whole = SensorReplyLength(reply);
  if (whole != 0 && reply.size() >= whole) {
    const std::string body = pubcode::BytesToHex(reply.data(), whole - 2);
    if (pubcode::ModbusCRC(body) != pubcode::BytesToHex(reply.data() + whole - 2, 2)) {
      return common::Status::Error("校验错误");
    }
    if (reply[1] & 0x80) return common::Status::Error("设备返回异常码 " + pubcode::BytesToHex(reply.data() + 2, 1));
  }
  auto at = [&](std::size_t i) -> std::uint8_t { return i < reply.size() ? reply[i] : 0; };
  out = {at(4), at(6), at(8)};
  return common::Status::OK();
}

}  // namespace logic
