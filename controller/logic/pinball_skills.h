// The pinball viewers' skills: the numbered actions a matched comment or gift fires during a round
// (cards, sign-in, revive, sky-drop, withdraw, guard, votes, strength, vibrate, lever), in each
// input form. The live receivers call PinBallSkill through the intake's skill hook, one event per
// task, so every skill may run beside itself; the ones that pay check and change in one step
// (a store transaction, an atomic map update, or under updateMutex). Owns the skill actions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "controller/logic/leaderboard.h"
#include "controller/logic/pinball_game_intake.h"

namespace logic {

// Skill UseTypes.
inline constexpr std::int64_t kUseCardsSkill = 1;
inline constexpr std::int64_t kSignInSkill = 2;
inline constexpr std::int64_t kReviveSkill = 3;
inline constexpr std::int64_t kVibrateSkill = 4;
inline constexpr std::int64_t kReviveCardSkill = 5;
inline constexpr std::int64_t kLeverSkill = 6;
inline constexpr std::int64_t kLargeVoteSkill = 10;
inline constexpr std::int64_t kMediumVoteSkill = 11;
inline constexpr std::int64_t kSmallVoteSkill = 12;
inline constexpr std::int64_t kCardCheckSkill = 13;
inline constexpr std::int64_t kSkyDropSkill = 14;
inline constexpr std::int64_t kWithdrawSkill = 15;
inline constexpr std::int64_t kMaxGuardSkill = 16;
inline constexpr std::int64_t kMqttVoteSkill = 0;  // the MQTT form's votes, comment and gift alike

// Overlay message of the strength feedback: a vote record, or the strength comment.
inline constexpr std::int64_t kStrengthFeedbackMsgType = 3;

// Points per card when cards are cashed in.
inline constexpr std::int64_t kPointsPerCard = 50;
// A revive card adds this much to the revive right (or starts one this long from now).
inline constexpr std::int64_t kReviveCardSeconds = 86400;
// A revive is spoken once in this many (a uniform draw from 0 to kReviveSpeechOdds - 1 hits 0).
inline constexpr std::int64_t kReviveSpeechOdds = 5;
// A viewer may sky-drop again only after this many seconds.
inline constexpr std::int64_t kSkyDropWindow = 60;
// The maximum guard needs more clears than this; it sets the guard to kMaxGuardValue (a full
// refund of a lost round).
inline constexpr std::int64_t kMaxGuardClears = 19;
inline constexpr std::int64_t kMaxGuardValue = 10;
// Below this many clears a viewer may not set the strength while someone else leads the round.
inline constexpr std::int64_t kStrengthClears = 5;
// A comment vote adds one, a gift vote kGiftVotes, and its feedback is sent kGiftVotes times.
inline constexpr std::int64_t kGiftVotes = 10;
inline constexpr char kCardCheckSound[] = "mp3/我要验牌.mp3";

// What the skills do to the machine. Real() is the controller's; tests put recorders in. Any task.
struct PinBallSkillActions {
  std::function<void()> vibrate;    // PinBallVibrate
  std::function<void()> pullLever;  // LaGan, in a task of its own
  std::function<double()> unit;     // a uniform number in [0, 1): the sky-drop and the revive speech
  static PinBallSkillActions Real();
};
// Replaces the actions for the skills that start from now on. Any task; for start-up and tests.
void SetPinBallSkillActions(PinBallSkillActions actions);
std::shared_ptr<const PinBallSkillActions> SkillActions();

// Runs the skill of one matched message; false when the whole event ends here (later control
// records are not looked at). Runs in the event's task.
bool PinBallSkill(const PinBallSkillRequest& request);
// Installs PinBallSkill as the intake's skill hook. Called once at start-up.
void InstallPinBallSkills();

// The skills, by family. Each runs in the caller's task; those returning bool answer as
// PinBallSkill does.
// Leaderboard skills (pinball_skills_cards.cpp).
void UseCards(const PinBallSkillRequest& r);
void DailySignInSkill(const PinBallSkillRequest& r);
void Revive(const PinBallSkillRequest& r);
void ReviveCard(const PinBallSkillRequest& r);
void CardCheckSound(const PinBallSkillRequest& r);
bool SkyDrop(const PinBallSkillRequest& r);
// Round skills (pinball_skills_round.cpp): the queue entries under updateMutex, and the machine.
void Withdraw(const PinBallSkillRequest& r);
bool MaxGuard(const PinBallSkillRequest& r);
void Vibrate(const PinBallSkillRequest& r);
void PullLever(const PinBallSkillRequest& r);
// Strength skills (pinball_skills_votes.cpp).
void CommentVote(const PinBallSkillRequest& r);
void GiftVote(const PinBallSkillRequest& r);
void SetStrength(const PinBallSkillRequest& r);

// Shared by the families (pinball_skills.cpp).
// Speaks the English text when PinBallSetting.YuYinType is 1, else the Chinese one.
void SpeakSkill(const std::string& chinese, const std::string& english);
// Sends the queue to the overlays in a task of its own (here, when no task is to be had).
void RefreshQueue();
// Sends `times` strength feedback messages in a row, in order with the game's other messages.
void SendStrengthFeedback(const boost::json::value& datas, std::int64_t times = 1);
LeaderboardDB* SkillStore();
bool ReadViewer(const std::string& key, model::UserInfo& out);

}  // namespace logic
