#include "controller/logic/pinball_game_mqtt.h"

#include <functional>
#include <string>

#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/Log.h"
#include "controller/logic/pinball_game_intake.h"
#include "controller/logic/pinball_game_queue.h"

namespace logic {

namespace {

using model::ControlMsgModel;
using Trigger = PinBallSkillRequest::Trigger;

std::string TrimSpaces(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Starts the queue update in a task of its own; without a task it runs here, late rather than lost.
void StartUpdate(const model::MqttMsgModel& msg, const ControlMsgModel& record) {
  std::function<void()> update = [msg, record] { UpdateQueuingGameplayList(msg, record); };
  if (!common::spawn(update)) update();
}

// Registrations; false when a like was refused (the message ends there). A record without a
// Type never matches: a payload that was no JSON arrives with an empty type.
bool Register(const model::MqttMsgModel& msg) {
  for (const ControlMsgModel& r : app::SettingModel.MQTT.PinBallGame.RegistrationMsgs) {
    if (r.Type.empty() || r.Type != msg.type) continue;
    if (msg.type == "like") {
      if (QueueLength() > kLikeQueueLimit || InQueue(msg.oid)) {
        common::Print("存在了 不能参与");
        return false;
      }
      StartUpdate(msg, r);
    } else if (msg.type == "comment" || (msg.type == "gift" && msg.key == r.Key)) {
      StartUpdate(msg, r);
    }
  }
  return true;
}

PinBallSkillRequest Request(Trigger trigger, const ControlMsgModel& r, const model::MqttMsgModel& msg) {
  PinBallSkillRequest request;
  request.trigger = trigger;
  request.form = PinBallSkillRequest::Form::kMqtt;
  request.useType = r.UseType;
  request.oid = msg.oid;
  request.nickname = msg.Nickname;
  request.avatar = msg.Avatar;
  request.text = msg.key;
  request.message = msg;
  return request;
}

// The control records' Type is not compared in this form: the message's own type decides.
void MatchSkills(const model::MqttMsgModel& msg) {
  for (const ControlMsgModel& r : app::SettingModel.MQTT.PinBallGame.ControlMsgs) {
    if (msg.type == "comment") {
      if (msg.key == r.Key && !RunPinBallSkill(Request(Trigger::kComment, r, msg))) return;
      if (msg.key.find("力度") != std::string::npos && r.UseType == kStrengthSkill &&
          !RunPinBallSkill(Request(Trigger::kStrength, r, msg)))
        return;
    } else if (msg.type == "gift" && msg.key == r.Key) {
      if (!RunPinBallSkill(Request(Trigger::kGift, r, msg))) return;
    }
  }
}

}  // namespace

void PinBallMsg(model::MqttMsgModel msg) {
  common::Print(common::EncodeJson(msg));
  if (msg.type == "gift" && app::Logger != nullptr)
    app::Logger->Log("INFO", msg.oid + " " + msg.Nickname + " " + msg.key + " " + msg.type);
  msg.type = TrimSpaces(msg.type);
  if (msg.type == "comment" && PinBallSepakValidateString(msg.key)) PingBallSpeak(msg.Nickname + "说：" + msg.key);
  if (!Register(msg)) return;
  MatchSkills(msg);
}

}  // namespace logic
