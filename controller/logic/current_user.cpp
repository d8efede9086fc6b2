#include "controller/logic/current_user.h"

#include "common/json_codec.h"
#include "controller/app/state.h"
#include "controller/model/overlay_model.h"

namespace logic {

void SendCurrentPlayer(std::int64_t msgType, const model::User& user) {
  app::Chanwebsokemsg.put(common::EncodeJson(model::PointsGameWebData{msgType, common::ToJsonValue(user)}));
}

void SendPointsGameWebInfo() { SendCurrentPlayer(kPlayerChangedMsgType, CurUser.user); }

}  // namespace logic
