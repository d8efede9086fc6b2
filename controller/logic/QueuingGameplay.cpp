#include "controller/logic/QueuingGameplay.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/console.h"
#include "common/json_codec.h"
#include "controller/app/state.h"
#include "controller/logic/current_user.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/queue_games.h"
#include "controller/model/queuing_gameplay_model.h"

namespace logic {

namespace {

using model::QueuingGameplayModel;
using Command = model::QueuingGameplayWebsoketDataModel;

// ---- The queue game ----

// Adds an entry holding only the name and the record's key, at the end or at the front.
// Takes CurUser.mu for the queue step, so the list sent keeps the order of the changes.
void Line(const model::MqttMsgModel& msg, const model::ControlMsgModel& record, bool atFront) {
  std::lock_guard player(CurUser.mu);
  {
    std::lock_guard queue(updateMutex);
    if (QueuingGameplayList.size() >= kMaxQueuedPlayers) {
      common::LogLine("queue game: queue full (" + std::to_string(kMaxQueuedPlayers) + " players), " + msg.Nickname +
                      " not added");
      return;
    }
    QueuingGameplayModel entry;
    entry.Nickname = KeptName(msg.Nickname);
    entry.ExcKey = record.ExcKey;
    QueuingGameplayList.insert(atFront ? QueuingGameplayList.begin() : QueuingGameplayList.end(), std::move(entry));
  }
  SendWebData();
}

// The current player as a control message needs it, read in one hold of CurUser.mu.
struct PlayerNow {
  std::string nickname, key;
  std::int64_t allowed = 0;
};

PlayerNow CurrentPlayerNow() {
  std::lock_guard player(CurUser.mu);
  return {CurUser.user.Nickname, CurUser.user.ExcKey.ExcKey, CurUser.user.ExcKey.ExcKeyMaxCount};
}

// Counts one control message and answers the count before it, in one step, so two quick
// messages can never both take the last play. Stops at the largest value instead of wrapping.
std::int64_t CountPlay() {
  std::int64_t before = CuurExcKeyMaxCount.load();
  while (!CuurExcKeyMaxCount.compare_exchange_weak(
      before, before == std::numeric_limits<std::int64_t>::max() ? before : before + 1)) {
  }
  return before;
}

// A control message of the current player (recognised by name): a play while the allowance
// lasts, and the count spoken either way.
void PlayByName(const model::MqttMsgModel& msg) {
  const PlayerNow player = CurrentPlayerNow();
  // With no player chosen, a message without a name is nobody's.
  if (player.nickname.empty() || KeptName(msg.Nickname) != player.nickname) return;
  const std::int64_t before = CountPlay();
  if (before < player.allowed) QueueGamesActions()->execute(player.key);
  const std::int64_t count = before < std::numeric_limits<std::int64_t>::max() ? before + 1 : before;
  if (count < player.allowed) SpeakInTurn("还剩" + std::to_string(player.allowed - count) + "次出球机会");
  else SpeakInTurn(player.nickname + "出球完毕");
}

// ---- The admin commands; each needs CurUser.mu held unless it says otherwise ----

bool HasPosition(std::int64_t position) {
  return position >= 0 && static_cast<std::uint64_t>(position) < QueuingGameplayList.size();
}

void ResetPlays(const Command& c) {
  std::lock_guard queue(updateMutex);
  if (HasPosition(c.DataValue)) CuurExcKeyMaxCount.store(0);
}

void RemoveEntry(const Command& c) {
  {
    std::lock_guard queue(updateMutex);
    if (HasPosition(c.DataValue)) {
      QueuingGameplayList.erase(QueuingGameplayList.begin() + c.DataValue);
      CuurExcKeyMaxCount.store(0);
    }
  }
  SendWebData();
}

// Copies who the entry is and what the player's plays run.
void BecomeCurrent(const QueuingGameplayModel& e) {
  auto& cur = CurUser.user;
  cur.Nickname = e.Nickname;
  cur.Oid = e.Oid;
  cur.Avatar = e.Avatar;
  cur.IsJumping = e.IsJumping;
  cur.ExcKey = e.ExcKey;
}

void NextPlayer() {
  auto& cur = CurUser.user;
  std::optional<QueuingGameplayModel> next;
  {
    std::lock_guard queue(updateMutex);
    auto mine = std::find_if(QueuingGameplayList.begin(), QueuingGameplayList.end(), [&](const QueuingGameplayModel& e) {
      return e.Oid == cur.Oid && e.ExcKey.Score == cur.ExcKey.Score;
    });
    if (mine != QueuingGameplayList.end()) QueuingGameplayList.erase(mine);
    if (!QueuingGameplayList.empty()) next = QueuingGameplayList.front();
  }
  if (next) {
    BecomeCurrent(*next);
    SendCurrentPlayer(kNewPlayerMsgType, cur);
    SpeakInTurn("请下一位玩家" + cur.Nickname + "发送叭叭叭或者小心心参与游戏" + ",进球可获得" +
                std::to_string(cur.ExcKey.Score) + "积分");
  } else {
    cur.ExcKey.ExcKeyMaxCount = 0;
    cur.Oid.clear();
  }
  SendPointsGameWebData();
}

// Selects the first entry of the viewer. The whole key is taken with the plays, so the player's
// plays run the entry's key and "next player" finds the entry again by its points.
void SelectPlayer(const Command& c) {
  std::lock_guard queue(updateMutex);
  for (const auto& e : QueuingGameplayList) {
    if (e.Oid != c.Oid) continue;
    BecomeCurrent(e);
    CurUser.user.WaitExcKeyCount = 0;
    CurUser.user.ExcKeyCount = 0;
    return;
  }
}

void AddPlay(const Command& c) {
  {
    std::lock_guard queue(updateMutex);
    auto e = std::find_if(QueuingGameplayList.begin(), QueuingGameplayList.end(),
                          [&](const QueuingGameplayModel& q) { return q.Oid == c.Oid; });
    if (e != QueuingGameplayList.end()) {
      e->ExcKey.ExcKeyMaxCount = AddPlays(e->ExcKey.ExcKeyMaxCount, 1);
    } else if (QueuingGameplayList.size() < kMaxQueuedPlayers) {
      QueuingGameplayModel added;
      added.Nickname = c.Nickname;
      added.Avatar = c.Avatar;
      added.Oid = c.Oid;
      QueuingGameplayList.push_back(std::move(added));
    } else {
      common::LogLine("admin: queue full (" + std::to_string(kMaxQueuedPlayers) + " players), " + c.Oid + " not added");
    }
  }
  SendPointsGameWebData();
}

void PullLever() {
  std::string votes;
  app::PinBallVotes.for_each([&](const std::string& name, std::int64_t n) {
    votes += (votes.empty() ? "" : ", ") + name + " " + std::to_string(n);
  });
  common::LogLine("strength votes: " + (votes.empty() ? std::string("none") : votes));
  QueueGamesActions()->pullLever();
}

// Runs without CurUser.mu: a search walks every viewer's record. The answer is null when nothing
// matched (and when there is no leaderboard).
void Search(const Command& c) {
  std::vector<SearchResult> found;
  LeaderboardDB* db = QueueGamesActions()->store();
  if (db != nullptr) {
    auto status = db->SearchUsers(c.Nickname, kAdminSearchLimit, found);
    if (!status.ok()) common::LogLine("admin search: " + status.message());
  }
  boost::json::value datas = nullptr;
  if (!found.empty()) {
    boost::json::array rows;
    for (const auto& r : found) rows.push_back(boost::json::object{{"user_key", r.UserKey}, {"info", common::ToJsonValue(r.Info)}});
    datas = std::move(rows);
  }
  std::lock_guard player(CurUser.mu);
  SendQueueGameMessage(kSearchResultMsgType, std::move(datas));
}

// Runs without CurUser.mu (the leaderboard only). The store keeps every value at 0 or above;
// its errors (an unknown viewer) change nothing and are not answered.
void AdjustViewer(const Command& c) {
  LeaderboardDB* db = QueueGamesActions()->store();
  if (db == nullptr || c.Oid.empty()) return;
  db->IncrementUserScore(c.Oid, c.Score);
  db->IncrementUserCardCount(c.Oid, c.Card);
  db->IncrementUserBankruptCount(c.Oid, c.OverflowCount);
}

void RunLocked(const Command& c) {
  std::lock_guard player(CurUser.mu);
  switch (c.DataType) {
    case kAdminResetPlays: return ResetPlays(c);
    case kAdminRemoveEntry: return RemoveEntry(c);
    case kAdminNextPlayer: return NextPlayer();
    case kAdminSelectPlayer: return SelectPlayer(c);
    case kAdminAddPlay: return AddPlay(c);
    case kAdminPullLever: return PullLever();
    default: return;
  }
}

}  // namespace

void QueuingGameplayMsg(model::MqttMsgModel msg) {
  LogRecord("QueuingGameplayMsg", common::EncodeJson(msg));
  const auto& config = app::SettingModel.MQTT.AutoMsgRegistrationQueueControl;
  if (Matches(config.RegistrationMsg, msg)) Line(msg, config.RegistrationMsg, false);
  if (Matches(config.JumpingMsg, msg)) Line(msg, config.JumpingMsg, true);
  if (Matches(config.ControlMsg, msg)) PlayByName(msg);
}

void QueuingGameplayAdminMsg(int64_t DataType, int64_t DataValue, std::string Nickname, std::string Avatar,
                             std::string Oid, int64_t Score, int64_t Card, int64_t OverflowCount) {
  const Command command{DataType, DataValue, std::move(Nickname), std::move(Avatar), std::move(Oid), Score, Card,
                        OverflowCount};
  LogRecord("QueuingGameplayAdminMsg", common::EncodeJson(command));
  if (command.DataType == kAdminSearch) return Search(command);
  if (command.DataType == kAdminAdjustViewer) return AdjustViewer(command);
  RunLocked(command);
}

}  // namespace logic
