#include "controller/logic/steel_ball_game.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/current_user.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/queue_games.h"
#include "controller/model/overlay_model.h"

namespace logic {

namespace {

using model::QueuingGameplayModel;

// The task that queues the current player's plays: one at a time. Both guarded by CurUser.mu.
bool feeding = false;
std::string& FeedKey() {
  static auto* key = new std::string();
  return *key;
}

bool FromCurrentPlayer(const model::MqttMsgModel& msg) {
  return !CurUser.user.Oid.empty() && msg.oid == CurUser.user.Oid;
}

bool HasEntryOf(const std::vector<QueuingGameplayModel>& list, const std::string& oid) {
  return std::any_of(list.begin(), list.end(), [&](const QueuingGameplayModel& e) { return e.Oid == oid; });
}

// Adds the record's plays to every entry of the viewer in `list`, or appends a new entry.
void TopUpOrAdd(std::vector<QueuingGameplayModel>& list, const model::MqttMsgModel& msg,
                const model::ControlMsgModel& record, const char* what) {
  bool found = false;
  for (auto& e : list) {
    if (e.Oid != msg.oid) continue;
    e.ExcKey.ExcKeyMaxCount = AddPlays(e.ExcKey.ExcKeyMaxCount, record.ExcKey.ExcKeyMaxCount);
    found = true;
  }
  if (found) return;
  if (list.size() >= kMaxQueuedPlayers) {
    common::LogLine(std::string("steel-ball game: ") + what + " full (" + std::to_string(kMaxQueuedPlayers) +
                    " players), " + msg.oid + " not added");
    return;
  }
  list.push_back(NewEntry(msg, record));
}

// One matching registration record. False when a like of a queued viewer ends the message.
// Needs CurUser.mu held.
bool Register(const model::MqttMsgModel& msg, const model::ControlMsgModel& record) {
  {
    std::lock_guard queue(updateMutex);
    if (IsLike(msg) && HasEntryOf(QueuingGameplayList, msg.oid)) return false;
    auto& cur = CurUser.user;
    if (FromCurrentPlayer(msg))
      cur.ExcKey.ExcKeyMaxCount = IsLike(msg) ? AddPlays(cur.ExcKey.ExcKeyMaxCount, 1)
                                              : AddPlays(cur.ExcKey.ExcKeyMaxCount, Frequency(msg),
                                                         record.ExcKey.ExcKeyMaxCount);
    TopUpOrAdd(QueuingGameplayList, msg, record, "queue");
  }
  SendPointsGameWebData();
  return true;
}

// The supporters' step. Needs CurUser.mu held.
void Support(const model::MqttMsgModel& msg, const std::vector<model::ControlMsgModel>& records) {
  if (IsLike(msg) && (FacilitateList.size() > kLikeQueueLimit || HasEntryOf(FacilitateList, msg.oid))) return;
  for (const auto& record : records) {
    if (!Matches(record, msg)) continue;
    TopUpOrAdd(FacilitateList, msg, record, "supporters");
    FacilitateSendWebData();
  }
}

// Reserves the next play under the lock and puts its key after letting go of it, so a full key
// queue holds up this task only, never the game lock.
void FeedPlays() {
  for (;;) {
    std::string key;
    {
      std::lock_guard player(CurUser.mu);
      auto& cur = CurUser.user;
      if (cur.WaitExcKeyCount >= cur.ExcKey.ExcKeyMaxCount) {
        feeding = false;
        return;
      }
      ++cur.WaitExcKeyCount;
      key = FeedKey();
    }
    QueueGamesActions()->putKey(key);
  }
}

// Sets the key of the plays to come and says whether the caller must start the feeding.
// Needs CurUser.mu held.
bool ClaimFeeding(const std::string& key) {
  FeedKey() = key;
  if (feeding) return false;
  feeding = true;
  return true;
}

// Starts the feeding task for a control message. Needs CurUser.mu held.
void StartFeeding(const std::string& key) {
  if (!ClaimFeeding(key)) return;
  if (common::spawn(FeedPlays)) return;
  feeding = false;
  common::LogLine("steel-ball game: no task to queue the plays of " + CurUser.user.Nickname);
}

// A play the executor took from the key queue and claimed for the current player.
struct ClaimedPlay {
  std::string oid;    // whose play it is
  bool last = false;  // the last play queued for them: their entry leaves after it
  model::User after;  // CurUser right after the count was raised
};

// Claims the next queued play for the current player: it runs only as one of the plays they
// reserved and are allowed. A key still queued when the operator chose another player (which
// resets the counts) was reserved for someone else, and counting it would run more plays than
// the new player has. Takes CurUser.mu.
std::optional<ClaimedPlay> ClaimPlay() {
  std::lock_guard player(CurUser.mu);
  auto& cur = CurUser.user;
  if (cur.ExcKeyCount >= cur.WaitExcKeyCount || cur.ExcKeyCount >= cur.ExcKey.ExcKeyMaxCount) return std::nullopt;
  ++cur.ExcKeyCount;
  return ClaimedPlay{cur.Oid, cur.WaitExcKeyCount == cur.ExcKeyCount, cur};
}

// Runs a claimed play; after the last queued play the player's entry leaves the queue.
void ExecutePlay(const std::string& key, const ClaimedPlay& play) {
  // The key's work is posted before the lock is taken: the linkages may wait on full device
  // queues, and nothing of the player is read for it.
  QueueGamesActions()->execute(key);
  std::lock_guard player(CurUser.mu);
  if (play.last) {
    {
      std::lock_guard queue(updateMutex);
      auto mine = std::find_if(QueuingGameplayList.begin(), QueuingGameplayList.end(),
                               [&](const QueuingGameplayModel& e) { return e.Oid == play.oid; });
      if (mine != QueuingGameplayList.end()) QueuingGameplayList.erase(mine);
    }
    SendPointsGameWebData();
  }
  SendCurrentPlayer(kPlayedMsgType, play.after);
}

}  // namespace

void SteelBallGameMsg(model::MqttMsgModel msg) {
  LogRecord("SteelBallGameMsg", common::EncodeJson(msg));
  const auto& config = app::SettingModel.MQTT.SteelBallGame;
  std::lock_guard player(CurUser.mu);
  for (const auto& record : config.RegistrationMsgs) {
    // Entries are found by viewer key: a message without one joins nobody.
    if (!Matches(record, msg) || !NamesViewer(msg)) continue;
    if (!Register(msg, record)) return;
  }
  for (const auto& record : config.ControlMsgs)
    if (Matches(record, msg) && FromCurrentPlayer(msg)) StartFeeding(record.ExcKey.ExcKey);
  if (!config.FacilitateMsg.empty() && NamesViewer(msg)) Support(msg, config.FacilitateMsg);
}

void FacilitateExcKey(const std::string& key) {
  {
    std::lock_guard player(CurUser.mu);
    if (!ClaimFeeding(key)) return;
  }
  FeedPlays();
}

void FacilitateSendWebData() {
  SendQueueGameSnapshot(QueueGameSnapshot::kSupporters,
                        common::EncodeJson(model::PointsGameWebData{kSupportersMsgType, common::ToJsonValue(FacilitateList)}));
}

void RunSteelBallExecutor(common::Chan<std::string>& keys) {
  while (auto key = keys.take()) {
    auto play = ClaimPlay();
    if (!play) {
      // Nothing starts, so the next key need not wait out the gap.
      common::LogLine("steel-ball game: a play of " + *key + " queued for an earlier player dropped");
      continue;
    }
    if (!common::spawn([k = *key, p = *play] { ExecutePlay(k, p); })) {
      common::LogLine("steel-ball game: no task for a play, running it in the executor");
      ExecutePlay(*key, *play);
    }
    common::Clock::sleep_for(kSteelBallPlayGap);
  }
}

void StartSteelBallExecutor() {
  common::spawn_long_lived("steel-ball executor", "starts one steel-ball play every 10 s",
                           [] { RunSteelBallExecutor(app::ChanExcKey); });
}

}  // namespace logic
