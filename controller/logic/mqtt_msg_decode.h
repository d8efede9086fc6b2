// Decoding of one MQTT payload into the message record the games take. A pure function apart from
// its one console line: the link's receive loop calls it, and so does the fuzz target of the MQTT
// payloads; nothing is shared.
#pragma once

#include <string_view>

#include "controller/model/mqtt_msg_model.h"

namespace logic {

// Decodes one payload. A payload that does not decode prints "解析失败" and gives the record as
// far as it was filled (all empty for one that is not JSON). Every "100x100" of the avatar
// address becomes "200x200", the larger picture the games show.
model::MqttMsgModel DecodeMqttMsg(std::string_view payload);

}  // namespace logic
