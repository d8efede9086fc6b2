// What the points, queue and steel-ball games and the overlays' administrator commands share:
// where their effects go (swappable, so tests put recorders in), the two ordered outlets through
// which their overlay messages and speech leave, and the matching of MQTT messages against the
// configured records. Called from the games' message tasks (one per MQTT message or admin command).
// Owns the outlets (process-wide serial queues, never destroyed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "controller/logic/leaderboard.h"
#include "controller/model/game_msg_model.h"
#include "controller/model/mqtt_msg_model.h"
#include "controller/model/pinball_game_model.h"

namespace logic {

// Where the games' effects go. Real() is the controller's; tests put their own in. Every member
// may be called from any task at once.
struct QueueGameActions {
  std::function<void(const std::string& text)> speak;     // blocks while speaking
  std::function<void(const std::string& json)> announce;  // to the overlays; may wait while full
  std::function<void(const std::string& key)> execute;    // EventExecution(key, 0): returns once posted
  std::function<void(const std::string& key)> putKey;     // the steel-ball key queue; waits while full
  std::function<void()> pullLever;                        // LaGan
  std::function<LeaderboardDB*()> store;                  // the leaderboard, or nullptr for none
  static QueueGameActions Real();
};
// Replaces the actions for the work that starts from now on. Any task; meant for start-up and tests.
void SetQueueGameActions(QueueGameActions actions);
std::shared_ptr<const QueueGameActions> QueueGamesActions();

// Overlay messages wait here, in the order they were made, for the overlay queue, which drains
// five messages a second. Senders hold CurUser.mu, so a step's messages never overtake those of
// an earlier step. The games never wait for the overlays: a step waiting here would hold every
// other step (and, through the MQTT link, the broker, which then drops messages of viewers).
// - A whole-list snapshot (the queue, the bare queue, the supporters) that a later snapshot of
//   its list superseded by the time its turn comes is skipped; one that finds the outlet full is
//   held, the latest of its list only, and sent after the message in hand. The overlays always
//   end with the newest list.
// - An event message that finds the outlet full is dropped with a log line (display only: the
//   points are in the leaderboard, the plays in CurUser).
inline constexpr std::size_t kQueueGameOverlayBacklog = 256;
// Texts wait here to be spoken one after the other. The synthesiser speaks a few a minute; when
// this many wait, a further text is dropped with a log line (as the synthesiser itself drops a
// text while it speaks), so a flood of gifts cannot queue hours of speech.
inline constexpr std::size_t kQueueGameSpeechBacklog = 16;

// Queues the envelope {MsgType, Datas} for the overlays. Called with CurUser.mu held, so the
// order of the steps is kept.
void SendQueueGameMessage(std::int64_t msgType, boost::json::value datas);
// Queues a ready JSON text for the overlays, same rules.
void SendQueueGameText(std::string json);
// The whole lists the games send after each change; only the latest of each kind must arrive.
enum class QueueGameSnapshot { kPointsQueue, kBareQueue, kSupporters, kCount };
// Queues a whole-list snapshot of `kind`, same rules, skipped if superseded before its turn.
void SendQueueGameSnapshot(QueueGameSnapshot kind, std::string json);
// Snapshots skipped so far because a later one of their list was already queued (for tests and
// the diagnostics of a flood).
std::uint64_t SupersededQueueGameSnapshots();
// Queues `text` to be spoken after the texts already waiting; false when it was dropped.
bool SpeakInTurn(std::string text);

// The queue's entries in list order (MsgType 1). Needs CurUser.mu held, and updateMutex not
// held: it takes it to copy the queue and lets go of it before the message is queued.
void SendPointsGameWebData();
// The same list as a bare array (the queue game's own message). Same locks.
void SendWebData();

// Whatever the configuration says, these games add no entry to the queue (or the supporters) once
// it holds this many; the registration is refused with a log line. The queue is sent whole after
// every change, so an endless list would slow every step.
inline constexpr std::size_t kMaxQueuedPlayers = 500;
// Likes join only while the queue (or the supporters) holds at most this many entries.
inline constexpr std::size_t kLikeQueueLimit = 10;

// What the games keep of a viewer in their lists. Every list is sent whole to the overlays after
// each change, queued hundreds deep behind their five messages a second, and the link lets
// payloads of up to 64 KiB through: a few viewers with absurd names or addresses would make every
// list message megabytes long and the queued ones gigabytes. A longer name is cut at a character
// boundary; a longer avatar address is no picture address and is left out; a message with a
// longer viewer key (which the leaderboard could not store either) joins nobody.
inline constexpr std::size_t kMaxKeptNameBytes = 256;
inline constexpr std::size_t kMaxKeptAvatarBytes = 2048;
inline constexpr std::size_t kMaxViewerKeyBytes = 256;
std::string KeptName(const std::string& name);
std::string KeptAvatar(const std::string& avatar);
// The message names a viewer the games can list: a key neither empty nor too long.
bool NamesViewer(const model::MqttMsgModel& msg);

// A configured record matches a message of the same type and key. A record without a type
// matches nothing (a payload that was not JSON arrives with every field empty).
bool Matches(const model::ControlMsgModel& record, const model::MqttMsgModel& msg);
bool IsLike(const model::MqttMsgModel& msg);
// The message's count: Frequency of its first relay model, 0 when it has none.
std::int64_t Frequency(const model::MqttMsgModel& msg);
// have + per * times, where a product at or below 0 adds nothing and the sum stops at the
// largest value instead of wrapping.
std::int64_t AddPlays(std::int64_t have, std::int64_t per, std::int64_t times = 1);
// A new queue (or supporter) entry of the sender, with priority and key from the record.
model::QueuingGameplayModel NewEntry(const model::MqttMsgModel& msg, const model::ControlMsgModel& record);
// The message or command as one log line, cut to a readable length.
void LogRecord(const std::string& what, const std::string& json);

}  // namespace logic
