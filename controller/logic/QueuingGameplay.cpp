#include "controller/logic/QueuingGameplay.h"

#include <utility>

#include "common/console.h"
#include "common/json_codec.h"
#include "controller/logic/WebSoketService.h"
#include "controller/model/queuing_gameplay_model.h"

namespace logic {

void QueuingGameplayMsg(model::MqttMsgModel msg) {
  // The game's handling lands shortly; until then the message is recorded.
  common::LogLine("QueuingGameplayMsg " + msg.type);
}

void QueuingGameplayAdminMsg(int64_t DataType, int64_t DataValue, std::string Nickname, std::string Avatar,
                             std::string Oid, int64_t Score, int64_t Card, int64_t OverflowCount) {
  model::QueuingGameplayWebsoketDataModel command{DataType, DataValue, std::move(Nickname), std::move(Avatar),
                                                  std::move(Oid), Score, Card, OverflowCount};
  // The queue game is not built yet: record the command so operators can see what arrived
  // (its start only: an overlay may send a megabyte at a time).
  common::LogLine("QueuingGameplayAdminMsg " + ClipCommandForLog(common::EncodeJson(command)));
}

}  // namespace logic
