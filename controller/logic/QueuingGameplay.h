// The queue game and the overlays' administrator commands. For now only the command entry exists:
// it logs what it received, so the overlay path can be followed end to end until the game lands.
// Called by the overlay server, one task per received command; several may run at once.
#pragma once

#include <cstdint>
#include <string>

#include "controller/model/mqtt_msg_model.h"

namespace logic {

// One message of the queue game from the MQTT link.
void QueuingGameplayMsg(model::MqttMsgModel msg);

// One administrator command from an overlay.
void QueuingGameplayAdminMsg(int64_t DataType, int64_t DataValue, std::string Nickname, std::string Avatar,
                             std::string Oid, int64_t Score, int64_t Card, int64_t OverflowCount);

}  // namespace logic
