#include "controller/logic/points_game.h"

#include "common/console.h"

namespace logic {

void PointsGameMsg(model::MqttMsgModel msg) {
  // The game's handling lands shortly; until then the message is recorded.
  common::LogLine("PointsGameMsg " + msg.type);
}

}  // namespace logic
