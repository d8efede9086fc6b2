#include "controller/logic/steel_ball_game.h"

#include "common/console.h"

namespace logic {

void SteelBallGameMsg(model::MqttMsgModel msg) {
  // The game's handling lands shortly; until then the message is recorded.
  common::LogLine("SteelBallGameMsg " + msg.type);
}

}  // namespace logic
