#include "controller/logic/current_user.h"

#include "common/json_codec.h"
#include "controller/logic/queue_games.h"

namespace logic {

void SendCurrentPlayer(std::int64_t msgType, const model::User& user) {
  SendQueueGameMessage(msgType, common::ToJsonValue(user));
}

void SendPointsGameWebInfo() { SendCurrentPlayer(kPlayerChangedMsgType, CurUser.user); }

}  // namespace logic
