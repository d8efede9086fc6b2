// The current player of the points, queue and steel-ball games, and the count of plays started.
// Game handlers (one task per MQTT message), the overlays' admin commands and the goal feedback
// of the serial inputs all act on it, one at a time, under its lock `CurUser.mu`.
// Lock order: CurUser.mu before updateMutex (the shared queue), never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/describe.hpp>

#include "controller/model/game_msg_model.h"

namespace model {

// The current player; an empty Oid means there is none. JSON keys are the field names.
struct User {
  std::string Nickname;
  std::string Avatar;
  std::string Oid;
  int64_t IsJumping = 0;        // priority the player joined with
  int64_t Score = 0;            // leaderboard score, for display
  int64_t Rank = 0;
  int64_t WaitExcKeyCount = 0;  // steel-ball plays queued for execution
  int64_t ExcKeyCount = 0;      // steel-ball plays executed
  ExcKeyModel ExcKey;           // the key a play runs, points per goal, plays left
};
BOOST_DESCRIBE_STRUCT(User, (),
                      (Nickname, Avatar, Oid, IsJumping, Score, Rank, WaitExcKeyCount, ExcKeyCount, ExcKey))

}  // namespace model

namespace logic {

struct CurrentPlayer {
  std::mutex mu;
  model::User user;  // guarded by mu
};
// The process-wide current player, empty at start-up.
inline CurrentPlayer CurUser;

// Plays started by the current player (the queue game's allowance counter; the admin commands
// reset it). Changed only with an atomic read-modify-write, so a test and its increment are one step.
inline std::atomic<std::int64_t> CuurExcKeyMaxCount{0};

// Overlay message types of the points-game envelope.
inline constexpr std::int64_t kPointsQueueMsgType = 1;      // the queue entries
inline constexpr std::int64_t kSupportersMsgType = 2;       // the steel-ball supporters
inline constexpr std::int64_t kPlayedMsgType = 3;           // CurUser after a play or a goal
inline constexpr std::int64_t kNewPlayerMsgType = 4;        // CurUser, a new current player
inline constexpr std::int64_t kPlayerChangedMsgType = 5;    // CurUser, plays or points changed
inline constexpr std::int64_t kPlayStartedMsgType = 6;      // a play was started (null)
inline constexpr std::int64_t kSearchResultMsgType = 101;   // admin search result

// Queues the envelope {MsgType, Datas: user} for the overlays, after the games' earlier messages
// (may wait while the outlet is full). Needs CurUser.mu held.
void SendCurrentPlayer(std::int64_t msgType, const model::User& user);
// MsgType 5 with CurUser. Needs CurUser.mu held.
void SendPointsGameWebInfo();

}  // namespace logic
