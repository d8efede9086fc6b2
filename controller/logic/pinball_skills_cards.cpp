// The skills that change the viewer's leaderboard record: cashing in cards, the daily sign-in,
// reviving, the revive card, the card-check sound and the sky-drop. A viewer who sends a skill
// twice in quick succession runs it in two tasks at once, so each rule that reads a value and then
// pays from it does both in one step: one store transaction, or one atomic map update.
#include <algorithm>

#include "common/console.h"
#include "controller/app/fatal.h"
#include "controller/app/state.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/pinball_skills.h"
#include "controller/logic/slot_machine_draws.h"

namespace logic {

namespace {

using Form = PinBallSkillRequest::Form;

const model::PinBallSettingModel& Setting() { return app::SettingModel.PinBallSetting; }

// Claims the viewer's sky-drop slot: stores `now` unless the last sky-drop lies at most
// kSkyDropWindow seconds back. `previous` receives what was stored before (nothing for a viewer
// never seen). One atomic update, so two quick requests cannot both pass.
bool ClaimSkyDrop(const std::string& key, std::int64_t now, std::optional<std::int64_t>& previous) {
  bool claimed = false;
  mapWoYaoZhuZhuTime.update(key, [&](std::optional<std::int64_t>& stored) {
    previous = stored;
    if (stored && now - *stored <= kSkyDropWindow) return;
    stored = now;
    claimed = true;
  });
  return claimed;
}

// Gives the slot back after a draw that paid nothing, unless a later claim has replaced it.
void ReleaseSkyDrop(const std::string& key, std::int64_t claimedAt, const std::optional<std::int64_t>& previous) {
  mapWoYaoZhuZhuTime.update(key, [&](std::optional<std::int64_t>& stored) {
    if (stored && *stored == claimedAt) stored = previous;
  });
}

}  // namespace

void UseCards(const PinBallSkillRequest& r) {
  LeaderboardDB* db = SkillStore();
  if (db == nullptr) return;
  std::int64_t cards = 0;
  DbStatus s = db->ChangeUser(r.oid, [&](model::UserInfo& u) {
    cards = u.CardCount;
    if (cards <= 0) return false;
    u.Score = AddCounter(u.Score, SatMul(cards, kPointsPerCard));
    u.CardCount = 0;
    return true;
  });
  if (!s.ok() || cards <= 0) return;
  const std::string points = std::to_string(SatMul(cards, kPointsPerCard));
  SpeakSkill(r.nickname + "使用用卡技能 " + points + "猪猪", r.nickname + " Use Card Skill " + points + " Pig Pig");
  if (r.form == Form::kMqtt) RefreshQueue();
}

void DailySignInSkill(const PinBallSkillRequest& r) {
  common::Print("签到.....");
  LeaderboardDB* db = SkillStore();
  if (db == nullptr) return;
  model::UserInfo stored;
  DbStatus read = db->GetUser(r.oid, stored);
  if (read.IsNotFound()) {
    // Created only if still absent: a second sign-in racing this one must not wipe its 50 points.
    model::UserInfo fresh;
    fresh.Name = r.nickname;
    fresh.Avatar = r.avatar;
    DbStatus created = db->CreateUserIfAbsent(r.oid, fresh);
    if (created.code() == DbStatus::Code::kFailed) app::FatalExit(created.message());
    if (!created.ok()) return;
  } else if (!read.ok()) {
    return;  // a failed read never leads to re-creating the viewer
  }
  SignInResult result;
  if (db->DailySignIn(r.oid, result).ok()) {
    const std::string score = std::to_string(result.NewScore), days = std::to_string(result.ConsecutiveDays);
    SpeakSkill(r.nickname + "使用签到技能，" + score + "猪猪，已经连续签到" + days + "天",
               r.nickname + " uses check-in skills, " + score + " pigs, and has been signed in continuously for " + days +
                   " days");
  }
  if (read.ok() && stored.Name != r.nickname) db->UpdateUserName(r.oid, r.nickname);
}

void Revive(const PinBallSkillRequest& r) {
  const std::int64_t points = Setting().ResurrectionCount;
  LeaderboardDB* db = SkillStore();
  if (points <= 0 || db == nullptr) return;
  const std::int64_t now = UnixNow();
  bool revived = false;
  // Scores never go below 0, so "at 0" (standard form) and "below 1" (the others) are one test.
  DbStatus s = db->ChangeUser(r.oid, [&](model::UserInfo& u) {
    revived = u.ReviveTime > now && u.Score < 1;
    if (revived) u.Score = points;
    return revived;
  });
  if (!s.ok() || !revived) return;
  if (static_cast<std::int64_t>(SkillActions()->unit() * kReviveSpeechOdds) == 0) {
    const std::string n = std::to_string(points);
    SpeakSkill(r.nickname + "使用复活技能," + n + "只猪仔", r.nickname + " uses resurrection skills, " + n + " piglets");
  }
  RefreshQueue();
}

void ReviveCard(const PinBallSkillRequest& r) {
  if (r.form == Form::kMqtt && Setting().ResurrectionCount <= 0) return;
  LeaderboardDB* db = SkillStore();
  if (db == nullptr) return;
  const std::int64_t now = UnixNow();
  // A right still running is extended; an expired one starts afresh from now.
  db->ChangeUser(r.oid, [&](model::UserInfo& u) {
    u.ReviveTime = SatAdd(std::max(u.ReviveTime, now), kReviveCardSeconds);
    return true;
  });
}

void CardCheckSound(const PinBallSkillRequest& r) {
  model::UserInfo u;
  if (ReadViewer(r.oid, u) && u.BankruptCount > 0) PinBallActions()->effectSound(kCardCheckSound);
}

bool SkyDrop(const PinBallSkillRequest& r) {
  model::UserInfo u;
  if (!ReadViewer(r.oid, u)) return false;
  const std::int64_t now = UnixNow();
  std::optional<std::int64_t> previous;
  if (ClaimSkyDrop(r.oid, now, previous)) {
    const auto unit = SkillActions()->unit;
    const std::int64_t number = DrawWinningNumber(Setting().RandSores, [&] { return unit(); }).number;
    // A viewer seen before gets more the more often they have cleared the game.
    const std::int64_t amount = previous ? SatMul(number, std::max<std::int64_t>(u.BankruptCount, 1)) : number;
    LeaderboardDB* db = SkillStore();
    if (number > 0 && db != nullptr && db->IncrementUserScore(r.oid, amount).ok()) {
      const std::string n = std::to_string(amount);
      SpeakSkill(r.nickname + "天降" + n + "猪猪", r.nickname + " sky drops " + n + " pigs");
    } else {
      ReleaseSkyDrop(r.oid, now, previous);
    }
  }
  RefreshQueue();
  return true;
}

}  // namespace logic
