// The claw machine's waiting queue: who may steer the claw next and with how many grabs, the
// registrations that fill it, and the overlay message that shows it. Live-event tasks register
// viewers; the steering, prize, turn-timer and watchdog tasks read and shorten it. Owns the queue,
// its watchdog fields and the game's replaceable actions. updateMutex, the games' lock shared
// with the pinball queue, guards the queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "controller/logic/leaderboard.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/serial_ports.h"
#include "controller/model/game_msg_model.h"
#include "controller/model/live_msg_model.h"

namespace model {

// One queue entry; also the overlay's JSON (keys = field names).
struct WaWaJiGameplayModel {
  std::string Nickname;
  std::string Avatar;
  std::string Oid;  // the viewer's user id (the leaderboard key)
  std::int64_t Score = 0;
  std::int64_t Rank = 0;
  std::int64_t Count = 0;
  std::int64_t AvailableCount = 0;  // grabs left
  std::int64_t CurScore = 0;        // points a win is worth for this entry
  std::int64_t IsJumping = 0;       // 1 when the entry joined by gift
  std::int64_t BankruptCount = 0;   // wins in this game
};
BOOST_DESCRIBE_STRUCT(WaWaJiGameplayModel, (),
                      (Nickname, Avatar, Oid, Score, Rank, Count, AvailableCount, CurScore, IsJumping, BankruptCount))

}  // namespace model

namespace logic {

// The overlay messages of the game ({"MsgType": n, "Datas": ...}).
inline constexpr std::int64_t kClawTopList = 0;
inline constexpr std::int64_t kClawQueue = 1;
inline constexpr std::int64_t kClawTurnStarts = 2;
inline constexpr std::int64_t kClawWin = 3;

// Registration limits: a like joins only while at most 15 wait, the Kwai ticket and the comment
// "我要娃娃" only while at most 5 wait.
inline constexpr std::size_t kClawLikeLimit = 15;
inline constexpr std::size_t kClawTicketLimit = 5;
// Whatever the configuration lets in, the queue never holds more: further registrations are
// refused with a log line, so a flood of gifts from new viewers cannot grow it without end.
inline constexpr std::size_t kClawQueueCapacity = 500;
// Nicknames and avatars are kept (and shown) up to this many bytes, cut at a character boundary.
inline constexpr std::size_t kClawMaxText = 1024;
// The pause between the first viewer joining an empty queue and the start of their turn.
inline constexpr std::chrono::seconds kClawFirstTurnDelay{2};

// Where the game's effects go. Real() is the controller's; tests put their own in. Every member
// may be called from any task at once.
struct ClawGameActions {
  std::function<void(const SerialFrame& frame)> writeClaw;    // Serial_WriteData on port 0
  std::function<void(const std::string& text)> speak;         // the pinball game's voice; blocks
  std::function<LeaderboardDB*()> store;                      // the leaderboard, or nullptr for none
  std::function<void(const std::string& json)> announce;      // to the overlays (may wait while full)
  std::function<void(const std::string& file)> effectSound;   // PutEffectSound
  static ClawGameActions Real();
};
// Replaces the actions for the work that starts from now on. Any task; meant for start-up and tests.
void SetClawGameActions(ClawGameActions actions);
std::shared_ptr<const ClawGameActions> ClawActions();

// A queue entry and its serial number, which tells two entries of one viewer apart.
struct ClawQueueEntry {
  std::uint64_t serial = 0;
  model::WaWaJiGameplayModel player;
};

// The queue, head first: the head's viewer steers now. Guarded by updateMutex; made once and
// never destroyed (tasks may still use it while the process ends).
inline auto& WaWaJiQueuingGameplayList = *new std::list<ClawQueueEntry>();
// Head watchdog: the user id seen at the head last second and for how many seconds in a row.
// Guarded by updateMutex.
inline auto& ChekLast = *new std::string();
inline std::int64_t ChekNub = 0;

// Speaks `text` in a task of its own: Speak_EN when PinBallSetting.YuYinType is 1, else Speak.
void ClawSpeak(const ClawGameActions& actions, std::string text);

// The queue's overlay list (type 1) goes out in two steps, so that a full overlay queue holds up
// only the tasks sending lists, never the steering and the timers, which need updateMutex:
// StageWaWaJiGameWebData (requires updateMutex) encodes the whole queue as it stands, and
// SendStagedWaWaJiGameWebData (without updateMutex) sends the latest list staged. A list that a
// newer one replaced before its turn is skipped, so the overlays never get an older list after a
// newer one and lose nothing: each list is the queue entire.
void StageWaWaJiGameWebData();
void SendStagedWaWaJiGameWebData(const ClawGameActions& actions);
// Sends {"MsgType": type, "Datas": datas}. Any lock state.
void SendClawMessage(const ClawGameActions& actions, std::int64_t type, const boost::json::value& datas);

// Number of entries waiting now. Takes updateMutex.
std::size_t ClawQueueSize();

// Adds the sender of `event` to the queue by registration `r`, or tops up their entry. Sends the
// queue, and starts the first turn 2 s after the queue was empty. Runs in the caller's task;
// takes updateMutex for the queue steps only.
void UpdateQueuingGameLiveWaWaJi(const model::LiveMsgModel& event, const model::ControlMsgModel& r);

// `text` cut to at most `max` bytes without splitting a UTF-8 character.
std::string ClippedText(const std::string& text, std::size_t max = kClawMaxText);

}  // namespace logic
