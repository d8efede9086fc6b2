#include "controller/logic/pinball_game_round.h"

#include <algorithm>
#include <array>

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

// The viewer's points outgrew the scale: a fresh start, one clear more.
void ClearGame(GameOutbox& out, LeaderboardDB* db, const model::UserInfo& u, const QueuingGameplayModel& r) {
  PinBallActions()->effectSound(kClearSound);
  const std::int64_t restart = u.BankruptCount < kClearRestartLimit ? SatMul(u.BankruptCount, kClearRestartStep)
                                                                     : kClearRestartHigh;
  db->UpdateUserScore(r.Oid, std::max<std::int64_t>(restart, 0));
  db->IncrementUserBankruptCount(r.Oid, 1);
  out.Overlay(kClearedGameMsgType, common::ToJsonValue(r));
}

// Creates the record of a viewer paid for the first time; a store that cannot write ends the process.
void CreatePaid(LeaderboardDB* db, const QueuingGameplayModel& e, std::int64_t score, std::int64_t cards) {
  model::UserInfo fresh;
  fresh.Name = e.Nickname;
  fresh.Avatar = e.Avatar;
  fresh.Score = score;
  fresh.CardCount = cards;
  DbStatus s = db->CreateUserIfAbsent(e.Oid, fresh);
  if (s.code() == DbStatus::Code::kFailed) app::FatalExit(s.message());
}

// Pays one entry of a won round and returns its result record.
QueuingGameplayModel PayEntry(GameOutbox& out, LeaderboardDB* db, const QueuingGameplayModel& e, std::int64_t multiplier) {
  const auto& setting = app::SettingModel.PinBallSetting;
  QueuingGameplayModel r;
  r.Nickname = e.Nickname;
  r.Avatar = e.Avatar;
  r.Oid = e.Oid;
  r.IsCritical = e.IsCritical;
  model::UserInfo u;
  DbStatus read = db != nullptr ? db->GetUser(e.Oid, u) : DbStatus::Error(DbStatus::Code::kNotOpen, "no store");
  const std::int64_t cur = std::max<std::int64_t>(e.CurScore, 0);
  std::int64_t once = 0, twice = 0;
  if (__builtin_mul_overflow(multiplier, cur, &once) || __builtin_mul_overflow(once, 2, &twice)) {
    if (read.ok()) ClearGame(out, db, u, r);
    return r;
  }
  r.CurScore = e.IsCritical == 1 ? twice : once;
  const std::int64_t maxCards = OrDefault(setting.DuiCardMaxCount, kDefaultMaxCards);
  r.Card = std::min(r.CurScore / OrDefault(setting.DuiCardCount, kDefaultCardPrice), maxCards);
  const std::int64_t likePart = SatMul(std::max<std::int64_t>(e.LikeScore, 0), multiplier);
  const std::int64_t like = setting.IsSettlementLikeSorce;
  if (like != 0 && like != 1) return r;  // other values pay nothing
  // A win pays; a like part larger than the win never deducts.
  const std::int64_t paid = like == 0 ? std::max<std::int64_t>(r.CurScore - likePart, 0) : r.CurScore;
  const std::int64_t cards = like == 0 && paid == 0 ? 0 : r.Card;
  if (read.ok()) {
    if (u.Name != e.Nickname) db->UpdateUserName(e.Oid, e.Nickname);
    if (paid > 0) db->IncrementUserScore(e.Oid, paid);
    if (cards > 0) db->IncrementUserCardCount(e.Oid, cards);
    if (SatAdd(u.Score, r.CurScore) >= kClearScore) ClearGame(out, db, u, r);
  } else if (read.IsNotFound()) {
    CreatePaid(db, e, paid, cards);
  }
  return r;
}

void GuardRefundLocked(LeaderboardDB* db) {
  for (const auto& e : QueuingGameplayList) {
    model::UserInfo u;
    if (db == nullptr || !db->GetUser(e.Oid, u).ok()) continue;
    if (u.Name != e.Nickname) db->UpdateUserName(e.Oid, e.Nickname);
    if (e.GuardValue > 0 && e.CurScore > 0) db->IncrementUserScore(e.Oid, SatMul(e.GuardValue, e.CurScore / 10));
  }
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
  for (const auto& e : QueuingGameplayList) SettlementList.push_back(PayEntry(out, db, e, multiplier));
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
