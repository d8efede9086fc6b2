// The pinball game's MQTT door: one message of the MQTT link (MQTT.MsgType 4) logs gifts, reads
// chat aloud, joins the queue through MQTT.PinBallGame's registrations (each update in a task of
// its own) and hands matched skill messages to the skills. The link's receive loop calls it, one
// task per message, so several run at once. Owns nothing.
#pragma once

#include "controller/model/mqtt_msg_model.h"

namespace logic {

void PinBallMsg(model::MqttMsgModel msg);

}  // namespace logic
