#include "controller/logic/mqtt_msg_decode.h"

#include <string>

#include "common/console.h"
#include "common/json_codec.h"

namespace logic {

namespace {

constexpr std::string_view kSmallAvatar = "100x100";
constexpr std::string_view kLargeAvatar = "200x200";

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

model::MqttMsgModel DecodeMqttMsg(std::string_view payload) {
  model::MqttMsgModel msg;
  if (!common::DecodeJson(payload, msg).ok()) common::Print("解析失败");
  ReplaceAll(msg.Avatar, kSmallAvatar, kLargeAvatar);
  return msg;
}

}  // namespace logic
