#include "controller/logic/pinball_game_round.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/fatal.h"
#include "controller/app/state.h"
#include "controller/logic/pinball_link.h"

namespace logic {

namespace {

using model::QueuingGameplayModel;

constexpr std::array<const char*, 3> kStrengths = {"大力", "中力", "小力"};

std::int64_t OrDefault(std::int64_t v, std::int64_t fallback) { return v <= 0 ? fallback : v; }

// The strength with most votes; on a tie any of them (here: the first of the three).
std::string WinningStrength() {
  std::string best = kStrengths[0];
  std::int64_t most = -1;
  for (const char* name : kStrengths) {
    const std::int64_t votes = app::PinBallVotes.get(name).value_or(0);
    if (votes > most) most = votes, best = name;
  }
  return best;
}

std::int64_t StrengthOf(const std::string& name) {
  const auto& s = app::SettingModel.PinBallSetting;
  if (name == kStrengths[0]) return s.Large == 0 ? kDefaultLarge : s.Large;
  if (name == kStrengths[1]) return s.Medium == 0 ? kDefaultMedium : s.Medium;
  return s.Small == 0 ? kDefaultSmall : s.Small;
}

void Announce(const std::string& json) { PinBallActions()->announce(json); }

std::string Envelope(std::int64_t msgType, boost::json::value datas) {
  return common::EncodeJson(model::PointsGameWebData{msgType, std::move(datas)});
}

// The viewer's points outgrew the scale: a fresh start, one clear more. `stored` is the record
// as it was before this settlement.
void ClearRecord(const model::UserInfo& stored, model::UserInfo& out) {
  const std::int64_t restart = stored.BankruptCount < kClearRestartLimit
                                   ? SatMul(stored.BankruptCount, kClearRestartStep)
                                   : kClearRestartHigh;
  out.Score = std::max<std::int64_t>(restart, 0);
  out.BankruptCount = AddCounter(out.BankruptCount, 1);
}

// One entry of a won round: its result record and the change of its viewer's record. `cleared`
// is set when the payment clears the viewer's game (decided from the stored record, so it is
// decided again if the change runs again).
struct Payment {
  QueuingGameplayModel result;
  LeaderboardDB::UserChange change;
  std::shared_ptr<bool> cleared = std::make_shared<bool>(false);
};

// What a won round pays one entry: `paid` points and `cards` cards (like part and setting
// applied); a multiplied score too large to hold clears the game instead.
Payment PayEntry(const QueuingGameplayModel& e, std::int64_t multiplier) {
  const auto& setting = app::SettingModel.PinBallSetting;
  Payment p;
  QueuingGameplayModel& r = p.result;
  r.Nickname = e.Nickname;
  r.Avatar = e.Avatar;
  r.Oid = e.Oid;
  r.IsCritical = e.IsCritical;
  p.change.key = e.Oid;
  auto cleared = p.cleared;
  const std::int64_t cur = std::max<std::int64_t>(e.CurScore, 0);
  std::int64_t once = 0, twice = 0;
  if (__builtin_mul_overflow(multiplier, cur, &once) || __builtin_mul_overflow(once, 2, &twice)) {
    p.change.change = [cleared](const model::UserInfo* stored, model::UserInfo& out) {
      *cleared = stored != nullptr;
      if (stored != nullptr) ClearRecord(*stored, out);
      return stored != nullptr;
    };
    return p;
  }
  r.CurScore = e.IsCritical == 1 ? twice : once;
  const std::int64_t maxCards = OrDefault(setting.DuiCardMaxCount, kDefaultMaxCards);
  r.Card = std::min(r.CurScore / OrDefault(setting.DuiCardCount, kDefaultCardPrice), maxCards);
  const std::int64_t likePart = SatMul(std::max<std::int64_t>(e.LikeScore, 0), multiplier);
  const std::int64_t like = setting.IsSettlementLikeSorce;
  if (like != 0 && like != 1) return p;  // other values pay nothing
  // A win pays; a like part larger than the win never deducts.
  const std::int64_t paid = like == 0 ? std::max<std::int64_t>(r.CurScore - likePart, 0) : r.CurScore;
  const std::int64_t cards = like == 0 && paid == 0 ? 0 : r.Card;
  p.change.change = [cleared, e, paid, cards, win = r.CurScore](const model::UserInfo* stored, model::UserInfo& out) {
    *cleared = false;
    if (stored == nullptr) {  // paid for the first time
      out.Name = e.Nickname;
      out.Avatar = e.Avatar;
      out.Score = paid;
      out.CardCount = cards;
      return true;
    }
    out.Name = e.Nickname;
    out.Score = AddCounter(out.Score, paid);
    out.CardCount = AddCounter(out.CardCount, cards);
    if (SatAdd(stored->Score, win) >= kClearScore) *cleared = true, ClearRecord(*stored, out);
    return true;
  };
  return p;
}

// Pays a won round's entries in one durable commit; a store that cannot write ends the process
// (the round's points would be lost).
void PayLocked(GameOutbox& out, LeaderboardDB* db, std::vector<Payment>& payments) {
  if (db == nullptr) return;
  std::vector<LeaderboardDB::UserChange> changes;
  changes.reserve(payments.size());
  for (const Payment& p : payments)
    if (p.change.change) changes.push_back(p.change);
  DbStatus s = db->ChangeUsers(changes);
  if (s.code() == DbStatus::Code::kFailed) app::FatalExit(s.message());
  if (!s.ok()) return;
  for (const Payment& p : payments) {
    if (!*p.cleared) continue;
    PinBallActions()->effectSound(kClearSound);
    out.Overlay(kClearedGameMsgType, common::ToJsonValue(p.result));
  }
}

// A lost round with guards: each guarded entry gets back GuardValue x 10 % of its round points.
void GuardRefundLocked(LeaderboardDB* db) {
  if (db == nullptr) return;
  std::vector<LeaderboardDB::UserChange> changes;
  for (const auto& e : QueuingGameplayList) {
    const std::int64_t refund = e.GuardValue > 0 && e.CurScore > 0 ? SatMul(e.GuardValue, e.CurScore / 10) : 0;
    changes.push_back({e.Oid, [nickname = e.Nickname, refund](const model::UserInfo* stored, model::UserInfo& out) {
                         if (stored == nullptr) return false;
                         out.Name = nickname;
                         out.Score = AddCounter(out.Score, refund);
                         return true;
                       }});
  }
  DbStatus s = db->ChangeUsers(changes);
  if (s.code() == DbStatus::Code::kFailed) app::FatalExit(s.message());
}

LeaderboardDB* Store() {
  auto actions = PinBallActions();
  return actions->store ? actions->store() : nullptr;
}

}  // namespace

void SendCurLiDuWebSoket(const std::string& name) { Announce(Envelope(kStrengthMsgType, boost::json::string(name))); }

void LaGan() {
  const auto& setting = app::SettingModel.PinBallSetting;
  auto actions = PinBallActions();
  if (setting.LiDuType == 0) {
    const std::string winner = WinningStrength();
    actions->launch(StrengthOf(winner));
    SendCurLiDuWebSoket(winner);
  } else if (setting.LiDuType == 1) {
    actions->launch(LiDu.load());
  }
  const bool started = common::spawn([actions, countdown = setting.CountdownTime] {
    common::Clock::sleep_for(kLeverBallsAfter);
    common::Print("系统自动投珠");
    actions->addBalls(kLeverBalls);
    actions->announce(Envelope(kCountdownMsgType, countdown));
  });
  if (!started) common::LogLine("[弹珠] 拉杆后的投珠未能开始: no task to be had");
}

void SendSettlementWebData(GameOutbox& out) {
  if (SettlementList.empty()) return;
  std::stable_sort(SettlementList.begin(), SettlementList.end(),
                   [](const QueuingGameplayModel& a, const QueuingGameplayModel& b) { return a.CurScore > b.CurScore; });
  const auto& first = SettlementList.front();
  out.Speak(first.Nickname + "怀孕" + std::to_string(first.CurScore) + "猪仔");
  out.Overlay(kSettlementMsgType, common::ToJsonValue(SettlementList));
}

void SendClearLiDuWebSoketData(GameOutbox& out) {
  for (const char* name : kStrengths) app::PinBallVotes.set(name, 0);
  out.Overlay(kClearedMsgType, nullptr);
}

void ClearQueuingGameplayListLocked(GameOutbox& out) {
  QueuingGameplayList.clear();
  SendPinBallGameWebDataLocked(out);
  out.Overlay(kClearedMsgType, nullptr);
  SendClearLiDuWebSoketData(out);
}

void ClearQueuingGameplayList() {
  GameOutbox out;
  std::unique_lock<std::mutex> lock(updateMutex);
  out.Locked();
  ClearQueuingGameplayListLocked(out);
  out.Flush(lock);
}

void Settlement() {
  LeaderboardDB* db = Store();
  GameOutbox out;
  std::unique_lock<std::mutex> lock(updateMutex);
  out.Locked();
  IsCritical.store(0);
  const std::int64_t multiplier = std::max<std::int64_t>(Multiplier.load(), 1);
  SettlementList.clear();
  std::vector<Payment> payments;
  payments.reserve(QueuingGameplayList.size());
  for (const auto& e : QueuingGameplayList) payments.push_back(PayEntry(e, multiplier));
  PayLocked(out, db, payments);
  for (Payment& p : payments) SettlementList.push_back(std::move(p.result));
  SendSettlementWebData(out);
  // Emptied in the same hold: a repeated settlement finds nothing to pay, and a gift that waits
  // for the lock joins the next round.
  ClearQueuingGameplayListLocked(out);
  out.Flush(lock);
}

void GuardSettlement() {
  LeaderboardDB* db = Store();
  GameOutbox out;
  std::unique_lock<std::mutex> lock(updateMutex);
  out.Locked();
  SettlementList.clear();
  GuardRefundLocked(db);
  ClearQueuingGameplayListLocked(out);
  out.Flush(lock);
}

void InstallPinBallRound() {
  SetPinBallRoundHooks(PinBallRoundHooks{[] { Settlement(); }, [] { GuardSettlement(); }});
}

}  // namespace logic
