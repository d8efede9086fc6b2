// The steel-ball game: viewers join a queue (or the supporters) by MQTT message, an operator picks
// the current player, and the player's control message releases all their plays, one key
// execution every kSteelBallPlayGap. The MQTT link calls SteelBallGameMsg, one task per message;
// the executor runs in a task of its own for the whole process. Owns FacilitateList.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/chan.h"
#include "controller/model/mqtt_msg_model.h"
#include "controller/model/pinball_game_model.h"

namespace logic {

// The executor starts at most one play per this time.
inline constexpr std::chrono::seconds kSteelBallPlayGap{10};

// The viewers who back the current game, in the order they came; shown on the overlays only and
// kept while the process runs. Guarded by CurUser.mu.
inline auto& FacilitateList = *new std::vector<model::QueuingGameplayModel>();

// One message of the steel-ball game. Runs under CurUser.mu (the queue steps also under
// updateMutex, taken after it).
void SteelBallGameMsg(model::MqttMsgModel msg);

// Queues the current player's remaining plays with `key`, one at a time: each is reserved under
// CurUser.mu and put on the key queue once the lock is let go. Runs in the caller's task until
// no play is left unreserved; one such task at a time (a second call while one runs only
// changes the key of the plays still to come).
void FacilitateExcKey(const std::string& key);

// Sends the supporters (MsgType 2). Needs CurUser.mu held.
void FacilitateSendWebData();

// The executor: takes a key, claims it as a play of the current player (briefly under
// CurUser.mu), starts the play in a task, waits kSteelBallPlayGap on the Clock, and so on until
// `keys` is closed and empty. A key the current player has no reserved play left for (one
// queued before the operator chose them) is dropped with a log line, without the wait. Runs in
// the calling task.
void RunSteelBallExecutor(common::Chan<std::string>& keys);
// Starts the executor on app::ChanExcKey for the rest of the process. Called once at start-up.
void StartSteelBallExecutor();

}  // namespace logic
