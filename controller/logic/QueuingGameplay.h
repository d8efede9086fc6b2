// The queue game and the overlays' administrator commands. Viewers line up by MQTT message, an
// operator picks the current player from an overlay, and the current player's control messages
// run the configured key a limited number of times. The admin commands (next, select or add a
// player, remove an entry, pull the pinball lever, search and adjust viewers) serve every
// queue-based game. The MQTT link calls QueuingGameplayMsg and the overlay server
// QueuingGameplayAdminMsg, one task per message or command; several may run at once.
#pragma once

#include <cstdint>
#include <string>

#include "controller/model/mqtt_msg_model.h"

namespace logic {

// Admin command numbers (DataType).
inline constexpr std::int64_t kAdminResetPlays = 0;
inline constexpr std::int64_t kAdminRemoveEntry = 1;
inline constexpr std::int64_t kAdminNextPlayer = 2;
inline constexpr std::int64_t kAdminSelectPlayer = 3;
inline constexpr std::int64_t kAdminAddPlay = 4;
inline constexpr std::int64_t kAdminPullLever = 5;
inline constexpr std::int64_t kAdminSearch = 6;
inline constexpr std::int64_t kAdminAdjustViewer = 7;
// Viewers a search returns at most.
inline constexpr std::int64_t kAdminSearchLimit = 100;

// One message of the queue game from the MQTT link. Takes CurUser.mu only for its queue steps;
// a play waits for its key's execution and its speech outside every lock.
void QueuingGameplayMsg(model::MqttMsgModel msg);

// One administrator command from an overlay. Runs under CurUser.mu; the search and the viewer
// adjustment touch only the leaderboard and run without it.
void QueuingGameplayAdminMsg(int64_t DataType, int64_t DataValue, std::string Nickname, std::string Avatar,
                             std::string Oid, int64_t Score, int64_t Card, int64_t OverflowCount);

}  // namespace logic
