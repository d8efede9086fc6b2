// The steel-ball game: a remote front end's MQTT messages queue plays of the current player's key.
// Called by the MQTT link's dispatcher, one task per message; several may run at once.
#pragma once

#include "controller/model/mqtt_msg_model.h"

namespace logic {

// One message of the steel-ball game.
void SteelBallGameMsg(model::MqttMsgModel msg);

}  // namespace logic
