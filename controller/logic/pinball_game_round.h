// The pinball round's end: pulling the lever (LaGan), paying a won round into the leaderboard
// (Settlement), refunding the guards of a lost one (GuardSettlement), and emptying the queue and
// the strength votes for the next round, with the round's overlay messages. The machine link calls
// the settlements from its report handler (installed by InstallPinBallRound); skills and the queue
// game's admin command call LaGan. Owns LiDu.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "controller/logic/pinball_game_queue.h"

namespace logic {

// Overlay messages of the round.
inline constexpr std::int64_t kCountdownMsgType = 5;    // the lever was pulled: CountdownTime
inline constexpr std::int64_t kSettlementMsgType = 6;   // result records, highest first
inline constexpr std::int64_t kClearedMsgType = 8;      // queue and votes cleared
inline constexpr std::int64_t kStrengthMsgType = 9;     // the strength chosen by vote
inline constexpr std::int64_t kClearedGameMsgType = 10;  // one viewer cleared the game

// After the lever, the machine gets kLeverBalls balls once kLeverBallsAfter has passed.
inline constexpr std::chrono::seconds kLeverBallsAfter{5};
inline constexpr std::int64_t kLeverBalls = 5;
// Launch strengths of the votes when the settings say 0.
inline constexpr std::int64_t kDefaultLarge = 100, kDefaultMedium = 80, kDefaultSmall = 60;
// Round points per card and most cards per settlement when the settings say 0 or less.
inline constexpr std::int64_t kDefaultCardPrice = 50, kDefaultMaxCards = 10;
// A viewer whose score would reach this clears the game.
inline constexpr std::int64_t kClearScore = 999999999999999;
// After a clear the viewer restarts at clears x kClearRestartStep, or at kClearRestartHigh after
// kClearRestartLimit clears.
inline constexpr std::int64_t kClearRestartStep = 20000;
inline constexpr std::int64_t kClearRestartLimit = 20;
inline constexpr std::int64_t kClearRestartHigh = 10000000000;
inline constexpr char kClearSound[] = "mp3/通关.mp3";

// The launch strength of the strength skill (0 to 100; starts at 51, kept across rounds). Atomic.
inline std::atomic<std::int64_t> LiDu{51};

// Pulls the lever by vote or by LiDu (PinBallSetting.LiDuType), then, in a task, feeds five balls
// after 5 s and starts the overlays' countdown. Any task.
void LaGan();
// Pays a won round, sends the results and empties the queue, all in one hold of updateMutex.
void Settlement();
// Refunds the guards of a lost round and empties the queue, in one hold of updateMutex.
void GuardSettlement();
// Empties the queue and the votes (MsgType 1 with [], then MsgType 8 twice). Takes updateMutex.
void ClearQueuingGameplayList();
// The same steps for a caller holding updateMutex.
void ClearQueuingGameplayListLocked(GameOutbox& out);
// Sends the sorted SettlementList (MsgType 6) and speaks the winner; needs updateMutex held.
void SendSettlementWebData(GameOutbox& out);
// Zeroes the three votes and sends MsgType 8; needs updateMutex held.
void SendClearLiDuWebSoketData(GameOutbox& out);
// MsgType 9 with the strength's name.
void SendCurLiDuWebSoket(const std::string& name);

// Hands the settlements to the machine link. Called once before the link starts.
void InstallPinBallRound();

}  // namespace logic
