// The skills that act on the round and the machine: withdrawing the round's points, the maximum
// guard, vibrating the machine and pulling the lever. Queue entries change under updateMutex, like
// every other change of the queue, so a settlement and a second withdrawal see them either before
// or after the change, never halfway.
#include <mutex>

#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/pinball_skills.h"

namespace logic {

void Withdraw(const PinBallSkillRequest& r) {
  LeaderboardDB* db = SkillStore();
  if (db == nullptr) return;
  GameOutbox out;
  std::unique_lock<std::mutex> lock(updateMutex);
  out.Locked();
  bool changed = false;
  for (auto& e : QueuingGameplayList) {
    if (e.Oid != r.oid || e.CurScore <= 0) continue;
    // The store is written under the game lock on purpose: the points are then in the round or in
    // the viewer's record, never in both (a settlement cannot pay them again) and never in neither
    // (a failed write leaves them in the round).
    if (!db->IncrementUserScore(r.oid, e.CurScore).ok()) continue;
    e.CurScore = 0;
    model::UserInfo u;
    if (db->GetUser(r.oid, u).ok()) e.Score = u.Score;
    changed = true;
  }
  if (!changed) return;
  SendPinBallGameWebDataLocked(out);
  out.Flush(lock);
}

bool MaxGuard(const PinBallSkillRequest& r) {
  model::UserInfo u;
  if (!ReadViewer(r.oid, u)) return false;
  if (u.BankruptCount <= kMaxGuardClears) return true;
  std::lock_guard<std::mutex> lock(updateMutex);
  for (auto& e : QueuingGameplayList)
    if (e.Oid == r.oid) e.GuardValue = kMaxGuardValue;
  return true;
}

void Vibrate(const PinBallSkillRequest& r) {
  SkillActions()->vibrate();
  SpeakSkill(r.nickname + "使用震动技能", r.nickname + " uses vibration skills");
}

void PullLever(const PinBallSkillRequest& r) {
  SkillActions()->pullLever();
  SpeakSkill(r.nickname + "使用拉杆技能 直接拉杆", r.nickname + " uses the pull rod skill to directly pull the rod");
}

}  // namespace logic
