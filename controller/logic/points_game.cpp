#include "controller/logic/points_game.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/current_user.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/queue_games.h"

namespace logic {

namespace {

using model::QueuingGameplayModel;

constexpr char kTopUpThanks[] = "投币成功,优先加入游戏,进球可获得更高积分";
constexpr char kNoPlaysLeft[] =
    "没有可玩次数了,可以继续点赞排队参加，或者人气票，加油鸭等等 可以插队,并且进球会获得更多积分。";

bool SameKey(const model::ExcKeyModel& a, const model::ExcKeyModel& b) {
  return a.ExcKey == b.ExcKey && a.Score == b.Score;
}

// The sender is the current player. An empty key is nobody: with no current player a message
// without a viewer key must not count as theirs. Needs CurUser.mu held.
bool FromCurrentPlayer(const model::MqttMsgModel& msg) {
  return !CurUser.user.Oid.empty() && msg.oid == CurUser.user.Oid;
}

// A like is refused while the queue is long or already holds the viewer. Needs updateMutex held.
bool LikeRefused(const model::MqttMsgModel& msg) {
  if (QueuingGameplayList.size() > kLikeQueueLimit) return true;
  return std::any_of(QueuingGameplayList.begin(), QueuingGameplayList.end(),
                     [&](const QueuingGameplayModel& e) { return e.Oid == msg.oid; });
}

// Adds a new entry, a jumping one before the first entry of lower priority. Needs CurUser.mu and
// updateMutex held.
void AddEntry(const model::MqttMsgModel& msg, const model::ControlMsgModel& record) {
  if (QueuingGameplayList.size() >= kMaxQueuedPlayers) {
    common::LogLine("points game: queue full (" + std::to_string(kMaxQueuedPlayers) + " players), " + msg.oid +
                    " not added");
    return;
  }
  auto entry = NewEntry(msg, record);
  if (record.IsJumping > 0) {
    auto lower = std::find_if(QueuingGameplayList.begin(), QueuingGameplayList.end(),
                              [&](const QueuingGameplayModel& e) { return e.IsJumping < record.IsJumping; });
    const bool found = lower != QueuingGameplayList.end();
    QueuingGameplayList.insert(lower, std::move(entry));
    if (found) SpeakInTurn("玩家" + KeptName(msg.Nickname) + kTopUpThanks);
    return;
  }
  QueuingGameplayList.push_back(std::move(entry));
  SpeakInTurn(KeptName(msg.Nickname) + "，获得点赞随机赠送一局");
}

// The current player's own registration adds plays: one for a like, else the message's count
// times the record's plays. Needs CurUser.mu held.
void TopUpCurrentPlayer(const model::MqttMsgModel& msg, const model::ControlMsgModel& record, bool like) {
  auto& cur = CurUser.user;
  if (!FromCurrentPlayer(msg) || !SameKey(cur.ExcKey, record.ExcKey)) return;
  const std::int64_t frequency = Frequency(msg);
  cur.ExcKey.ExcKeyMaxCount = like ? AddPlays(cur.ExcKey.ExcKeyMaxCount, 1)
                                   : AddPlays(cur.ExcKey.ExcKeyMaxCount, frequency, record.ExcKey.ExcKeyMaxCount);
  common::LogLine("points game: frequency " + std::to_string(frequency));
  SendPointsGameWebInfo();
}

// One matching registration record. False when a like is refused, which ends the message.
// Needs CurUser.mu held.
bool Register(const model::MqttMsgModel& msg, const model::ControlMsgModel& record) {
  const bool like = IsLike(msg);
  {
    std::lock_guard queue(updateMutex);
    if (like && LikeRefused(msg)) return false;
    TopUpCurrentPlayer(msg, record, like);
    bool topped = false;
    for (auto& e : QueuingGameplayList) {
      if (e.Oid != msg.oid || !SameKey(e.ExcKey, record.ExcKey)) continue;
      e.ExcKey.ExcKeyMaxCount = AddPlays(e.ExcKey.ExcKeyMaxCount, record.ExcKey.ExcKeyMaxCount);
      SpeakInTurn(KeptName(msg.Nickname) + kTopUpThanks);
      topped = true;
    }
    if (!topped) AddEntry(msg, record);
  }
  SendPointsGameWebData();
  return true;
}

// The queue's first entry becomes the current player, with score and rank from the leaderboard
// as `rankBy` finds them (both 0 when the viewer has no record). Needs CurUser.mu held, and
// updateMutex not held (the leaderboard is read). False when the queue is empty.
template <class RankFn>
bool TakeFirstEntry(RankFn rankBy) {
  QueuingGameplayModel first;
  {
    std::lock_guard queue(updateMutex);
    if (QueuingGameplayList.empty()) return false;
    first = QueuingGameplayList.front();
  }
  auto& cur = CurUser.user;
  cur.Nickname = first.Nickname;
  cur.Avatar = first.Avatar;
  cur.Oid = first.Oid;
  cur.IsJumping = first.IsJumping;
  cur.ExcKey = first.ExcKey;
  cur.Score = cur.Rank = 0;
  model::UserInfo stored;
  std::int64_t rank = 0;
  LeaderboardDB* db = QueueGamesActions()->store();
  if (db != nullptr && rankBy(*db, first.Oid, rank, stored).ok()) {
    cur.Score = stored.Score;
    cur.Rank = rank;
  }
  return true;
}

// The current player used the last play: their entry leaves and the next one takes over.
// Needs CurUser.mu held.
void PassToNextPlayer() {
  auto& cur = CurUser.user;
  SpeakInTurn(cur.Nickname + kNoPlaysLeft);
  {
    std::lock_guard queue(updateMutex);
    auto mine = std::find_if(QueuingGameplayList.begin(), QueuingGameplayList.end(), [&](const QueuingGameplayModel& e) {
      return e.Oid == cur.Oid && e.ExcKey.Score == cur.ExcKey.Score;
    });
    if (mine != QueuingGameplayList.end()) QueuingGameplayList.erase(mine);
  }
  const bool next = TakeFirstEntry([](const LeaderboardDB& db, const std::string& key, std::int64_t& rank,
                                      model::UserInfo& u) { return db.GetUserCardRank(key, rank, u); });
  if (!next) return;
  common::LogLine("下一位玩家" + cur.Nickname);
  SendCurrentPlayer(kNewPlayerMsgType, cur);
  SpeakInTurn("请下一位玩家" + cur.Nickname + "发送叭叭叭或者小心心参与游戏" + ",进球可获得" +
              std::to_string(cur.ExcKey.Score) + "积分");
}

// One play of the current player, when they have one left. Needs CurUser.mu held.
void Play() {
  auto& cur = CurUser.user;
  if (cur.ExcKey.ExcKeyMaxCount <= 0) return;
  const std::string key = cur.ExcKey.ExcKey;
  if (!common::spawn([key] { QueueGamesActions()->execute(key); }))
    common::LogLine("points game: no task for the play of " + cur.Nickname + ", key " + key + " not executed");
  SendQueueGameMessage(kPlayStartedMsgType, nullptr);
  const std::int64_t left = --cur.ExcKey.ExcKeyMaxCount;
  {
    std::lock_guard queue(updateMutex);
    for (auto& e : QueuingGameplayList)
      if (e.Oid == cur.Oid && SameKey(e.ExcKey, cur.ExcKey)) e.ExcKey.ExcKeyMaxCount = left;
  }
  if (left > 0) SpeakInTurn(cur.Nickname + "剩余可玩次数" + std::to_string(left));
  else PassToNextPlayer();
  SendPointsGameWebInfo();
  SendPointsGameWebData();
}

// A current player without plays hands over to the first entry, which stays in the queue.
// Needs CurUser.mu held.
void CallFirstEntry() {
  auto& cur = CurUser.user;
  if (cur.ExcKey.ExcKeyMaxCount > 0) return;
  const bool taken = TakeFirstEntry([](const LeaderboardDB& db, const std::string& key, std::int64_t& rank,
                                       model::UserInfo& u) { return db.GetUserScoreRank(key, rank, u); });
  if (!taken) return;
  SendCurrentPlayer(kNewPlayerMsgType, cur);
  SpeakInTurn("请玩家" + cur.Nickname + "发送叭叭叭或者小心心参与游戏,进球可获得" + std::to_string(cur.ExcKey.Score) +
              "积分");
}

}  // namespace

void PointsGameMsg(model::MqttMsgModel msg) {
  LogRecord("PointsGameMsg", common::EncodeJson(msg));
  const auto& config = app::SettingModel.MQTT.PointsGame;
  std::lock_guard player(CurUser.mu);
  for (const auto& record : config.RegistrationMsgs) {
    // Every viewer's entry is found by key: a message without one joins nobody.
    if (!Matches(record, msg) || !NamesViewer(msg)) continue;
    if (!Register(msg, record)) return;
  }
  for (const auto& record : config.ControlMsgs) {
    if (!Matches(record, msg) || !FromCurrentPlayer(msg)) continue;
    Play();
    CuurExcKeyMaxCount.fetch_add(1);
  }
  CallFirstEntry();
  LogRecord("CurUser", common::EncodeJson(CurUser.user));
}

}  // namespace logic
