// The claw-machine game: likes, gifts or a configured comment put a viewer in the queue with a
// number of grabs; the player at the head steers the claw with comments of the digits 2, 4, 6, 8;
// a prize signal adds the entry's points to the viewer's leaderboard record. The live sources call
// WaWaLiveMsg in a task per message, the feedback monitor WinWaWaJiScore in a task per signal;
// start-up installs the handler, starts the head watchdog and runs LoadWaWa.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "controller/logic/claw_game_queue.h"
#include "controller/logic/claw_game_steering.h"
#include "controller/logic/claw_game_turns.h"

namespace logic {

// Length of the overlay's top list, and when it is sent.
inline constexpr std::int64_t kClawTopListSize = 15;
inline constexpr std::chrono::seconds kClawTopListFirst{10};
inline constexpr std::chrono::seconds kClawTopListGap{120};
// Pause between a win and the queue message that follows it.
inline constexpr std::chrono::seconds kClawWinQueuePause{1};
inline constexpr char kClawWinSound[] = "mp3/赢了.mp3";

// One live event of the source at `sourceIndex` (a list source of the claw game).
void WaWaLiveMsg(const std::string& bytes, int sourceIndex);

// One prize signal: the head entry's viewer earns its CurScore and a win. Blocks its task for
// about a second.
void WinWaWaJiScore();

// Sends the top 15 ({"MsgType":0,"Datas":[UserInfo...]}); nothing without a store.
void SendWaWaJiTopList();

// Installs WaWaLiveMsg in the live routing. Called once before the sources start.
void InstallClawGame();
// Starts the head watchdog task. Called once at process start, whatever the rig.
void StartClawWatchdog();
// Start-up step: with DeviceType 1, starts the top-list task (10 s after start, then every 130 s).
void LoadWaWa();

}  // namespace logic
