// The points game: a remote front end's MQTT messages start plays for the current player and
// score goals, spending and crediting leaderboard points.
// Called by the MQTT link's dispatcher, one task per message; several may run at once.
#pragma once

#include "controller/model/mqtt_msg_model.h"

namespace logic {

// One message of the points game.
void PointsGameMsg(model::MqttMsgModel msg);

}  // namespace logic
