#include "controller/logic/serial_prize.h"

#include <memory>
#include <mutex>

#include "common/console.h"
#include "common/task.h"
#include "controller/logic/PS.h"
#include "controller/logic/current_user.h"
#include "controller/logic/leaderboard_service.h"
#include "controller/logic/sysspeak.h"

namespace logic {

namespace {

struct ActionSlot {
  std::mutex mu;
  std::shared_ptr<const PrizeActions> actions;  // guarded by mu; replaced whole
};
ActionSlot& Slot() {
  static auto* slot = new ActionSlot{{}, std::make_shared<const PrizeActions>(PrizeActions::Real())};
  return *slot;
}
std::shared_ptr<const PrizeActions> Actions() {
  std::lock_guard lock(Slot().mu);
  return Slot().actions;
}

// Adds the points to the player's record, or creates it. Creating through CreateUserIfAbsent
// keeps the points of a record another game created in the meantime.
void CreditPoints(LeaderboardDB& db, const model::User& player) {
  const std::int64_t points = player.ExcKey.Score;
  model::UserInfo record;
  DbStatus found = db.GetUser(player.Oid, record);
  if (found.ok()) {
    db.IncrementUserScore(player.Oid, points);
    db.UpdateUserName(player.Oid, player.Nickname);
    db.UpdateUserAvatar(player.Oid, player.Avatar);
    return;
  }
  if (!found.IsNotFound()) {
    common::LogLine("[积分奖励] " + player.Oid + " 读取失败: " + found.message());
    return;
  }
  common::Print("用户不存在");
  model::UserInfo created;
  created.Name = player.Nickname;
  created.Avatar = player.Avatar;
  created.Score = points;
  DbStatus made = db.CreateUserIfAbsent(player.Oid, created);
  if (!made.ok()) common::LogLine("[积分奖励] " + player.Oid + " 创建失败: " + made.message());
}

}  // namespace

PrizeActions PrizeActions::Real() {
  PrizeActions a;
  a.store = [] { return Leaderboard().Await(); };
  a.speak = [](const std::string& text) { TTS{}.Speak(text); };
  a.cheer = [](const std::string& file) { PalySoud(file); };
  return a;
}

void SetPrizeActions(PrizeActions actions) {
  auto shared = std::make_shared<const PrizeActions>(std::move(actions));
  std::lock_guard lock(Slot().mu);
  Slot().actions = std::move(shared);
}

std::string PrizeSpeech(const std::string& name, std::int64_t score, std::int64_t rank) {
  return "恭喜" + name + "累计获得" + std::to_string(score) + "积分后台已记录，私信主播兑换积分，当前排名" +
         std::to_string(rank);
}

void PointsGamePrize() {
  const auto actions = Actions();
  std::string speech;
  {
    std::lock_guard lock(CurUser.mu);
    model::User& player = CurUser.user;
    if (player.Oid.empty()) return;
    common::spawn([actions] { actions->cheer(kPrizeCheerSound); });  // a refused task is logged
    SendCurrentPlayer(kPlayedMsgType, player);
    LeaderboardDB* db = actions->store();
    if (db == nullptr) return;
    CreditPoints(*db, player);
    std::int64_t rank = 0;
    model::UserInfo ranked;
    if (!db->GetUserCardRank(player.Oid, rank, ranked).ok()) return;
    player.Score = ranked.Score;
    player.Rank = rank;
    SendPointsGameWebInfo();
    speech = PrizeSpeech(player.Nickname, player.Score, player.Rank);
  }
  // Spoken after the lock: an utterance takes seconds, and the points game must not wait for it.
  actions->speak(speech);
}

}  // namespace logic
