// The pinball game's front door: one live event of a pinball source (standard or alternative
// form) keeps the viewer's leaderboard record current, logs gifts, corrects combo counts, reads
// chat aloud, hands registrations to the queue (each in a task of its own) and matched skill
// messages to the skill hook. The live routing calls the handlers, one task per message; start-up
// installs them with InstallPinBallGame. Owns only the skill hook.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "controller/logic/comment_commands.h"
#include "controller/model/mqtt_msg_model.h"

namespace logic {

// The like refusal: a like joins only while the queue holds at most this many entries.
inline constexpr std::size_t kLikeQueueLimit = 5;
// Skill UseType of the strength value.
inline constexpr std::int64_t kStrengthSkill = 17;

// One matched skill message, for the viewer skills.
struct PinBallSkillRequest {
  enum class Trigger { kComment, kGift, kStrength, kStrengthEnglish };
  enum class Form { kStandard, kChaRen, kMqtt };
  Trigger trigger = Trigger::kComment;
  Form form = Form::kStandard;
  std::int64_t useType = 0;
  std::string oid, nickname, avatar;
  std::string text;  // the comment or the gift name
  model::MqttMsgModel message;  // kMqtt: the incoming message as received (the vote record)
};
// Where matched skill messages go; until the skills are installed they are logged. Any task; the
// hook runs in the event's task.
void SetPinBallSkillHook(std::function<void(const PinBallSkillRequest&)> hook);
// The same for a hook that may end the event: false means the later control records are not
// looked at (a viewer without a leaderboard record asking for a sky-drop, for instance).
void SetPinBallSkillRunner(std::function<bool(const PinBallSkillRequest&)> runner);
// Hands one matched skill message to the installed hook; false: stop handling the event. The
// receivers of every input form call it, in the event's task.
bool RunPinBallSkill(const PinBallSkillRequest& request);


// One live event of the source at `index` (standard form, DataSource 0).
void PinBallLiveMsg(const std::string& bytes, int index);
// One live event of the source at `index` (alternative form, DataSource 1).
void PinBallChaoRenLiveMsg(const std::string& bytes, int index);

// Installs both handlers in the live routing and the round's settlements in the machine link.
// Called once before the sources start.
void InstallPinBallGame();

}  // namespace logic
