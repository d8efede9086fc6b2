#include "controller/logic/pinball_skills.h"

#include <atomic>
#include <mutex>

#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/pinball_game_round.h"
#include "controller/logic/pinball_link.h"
#include "controller/model/weighted_choice.h"

namespace logic {

namespace {

using Trigger = PinBallSkillRequest::Trigger;
using Form = PinBallSkillRequest::Form;

std::shared_ptr<const PinBallSkillActions>& ActionsSlot() {
  static auto* slot = new std::shared_ptr<const PinBallSkillActions>(
      std::make_shared<PinBallSkillActions>(PinBallSkillActions::Real()));
  return *slot;
}

bool IsVote(std::int64_t useType) { return useType >= kLargeVoteSkill && useType <= kSmallVoteSkill; }

// A comment equal to a control record's key.
bool CommentSkill(const PinBallSkillRequest& r) {
  const bool mqtt = r.form == Form::kMqtt;
  switch (r.useType) {
    case kUseCardsSkill: UseCards(r); break;
    case kSignInSkill: DailySignInSkill(r); break;
    case kReviveSkill: Revive(r); break;
    case kCardCheckSkill: CardCheckSound(r); break;
    case kSkyDropSkill: return SkyDrop(r);
    case kWithdrawSkill: Withdraw(r); break;
    case kMaxGuardSkill: return MaxGuard(r);
    default:
      // The JSON forms vote with UseTypes 10 to 12, the MQTT form with 0.
      if (mqtt ? r.useType == kMqttVoteSkill : IsVote(r.useType)) CommentVote(r);
  }
  return true;
}

// A gift whose name is a control record's key.
void GiftSkill(const PinBallSkillRequest& r) {
  const bool mqtt = r.form == Form::kMqtt;
  switch (r.useType) {
    case kVibrateSkill: Vibrate(r); break;
    case kReviveCardSkill: ReviveCard(r); break;
    case kLeverSkill: PullLever(r); break;
    default:
      if (mqtt ? r.useType == kMqttVoteSkill : IsVote(r.useType)) GiftVote(r);
  }
}

}  // namespace

PinBallSkillActions PinBallSkillActions::Real() {
  PinBallSkillActions a;
  a.vibrate = [] { PinBallVibrate(); };
  a.pullLever = [] {
    if (!common::spawn(LaGan)) LaGan();  // late rather than lost
  };
  a.unit = [] { return model::DrawUnitInterval(); };
  return a;
}

void SetPinBallSkillActions(PinBallSkillActions actions) {
  std::atomic_store(&ActionsSlot(),
                    std::shared_ptr<const PinBallSkillActions>(std::make_shared<PinBallSkillActions>(std::move(actions))));
}

std::shared_ptr<const PinBallSkillActions> SkillActions() { return std::atomic_load(&ActionsSlot()); }

bool PinBallSkill(const PinBallSkillRequest& request) {
  switch (request.trigger) {
    case Trigger::kStrength:
    case Trigger::kStrengthEnglish: SetStrength(request); return true;
    case Trigger::kComment: return CommentSkill(request);
    case Trigger::kGift: GiftSkill(request); return true;
  }
  return true;
}

void InstallPinBallSkills() { SetPinBallSkillRunner(PinBallSkill); }

void SpeakSkill(const std::string& chinese, const std::string& english) {
  PingBallSpeak(app::SettingModel.PinBallSetting.YuYinType == 1 ? english : chinese);
}

void RefreshQueue() {
  if (!common::spawn([] { SendPinBallGameWebData(); })) SendPinBallGameWebData();
}

void SendStrengthFeedback(const boost::json::value& datas, std::int64_t times) {
  GameOutbox out;
  for (std::int64_t i = 0; i < times; ++i) out.Overlay(kStrengthFeedbackMsgType, datas);
  // No game lock to let go: the outbox only keeps these in order with the game's other messages.
  std::unique_lock<std::mutex> none;
  out.Flush(none);
}

LeaderboardDB* SkillStore() {
  auto actions = PinBallActions();
  return actions->store ? actions->store() : nullptr;
}

bool ReadViewer(const std::string& key, model::UserInfo& out) {
  LeaderboardDB* db = SkillStore();
  return db != nullptr && db->GetUser(key, out).ok();
}

}  // namespace logic
