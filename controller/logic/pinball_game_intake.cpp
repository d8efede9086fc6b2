#include "controller/logic/pinball_game_intake.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/fatal.h"
#include "controller/app/state.h"
#include "controller/logic/Log.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/live_sources.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/pinball_game_round.h"

namespace logic {

namespace {

using model::ControlMsgModel;
using Trigger = PinBallSkillRequest::Trigger;

struct SkillHookSlot {
  std::mutex mu;
  std::function<bool(const PinBallSkillRequest&)> hook;  // guarded by mu
};
SkillHookSlot& SkillHook() {
  static auto* slot = new SkillHookSlot();
  return *slot;
}

// Starts the queue update in a task of its own; without a task it runs here, late rather than lost.
void StartUpdate(std::function<void()> update) {
  if (!common::spawn(update)) update();
}

const model::WebSoketLiveDataModel* Source(int index) {
  const auto& sources = app::SettingModel.WebSoketLiveDatas;
  if (index < 0 || static_cast<std::size_t>(index) >= sources.size()) return nullptr;
  return &sources[index];
}

LeaderboardDB* Store() {
  auto actions = PinBallActions();
  return actions->store ? actions->store() : nullptr;
}

void LogGift(const std::string& text) {
  if (app::Logger != nullptr) app::Logger->Log("INFO", text);
}

void CorrectCombo(model::LiveDataModel& d) {
  common::Print("当前礼物数量 " + std::to_string(d.GiftCount));
  const std::int64_t added = CorrectGiftCount(d.User.Id, d.GiftName, d.GiftCount);
  if (added != d.GiftCount) common::Print("修改之后数量 " + std::to_string(added));
  d.GiftCount = added;
}

// Registrations of the standard form; false when a like was refused (the event ends there).
bool Register(const model::LiveMsgModel& msg, const model::WebSoketLiveDataModel& source) {
  const std::string type = std::to_string(msg.Type);
  const auto& d = msg.Data;
  for (const ControlMsgModel& r : source.PinBallGame.RegistrationMsgs) {
    if (r.Type != type || source.Platform != msg.Platform) continue;
    if (msg.Type == model::kLiveLike) {
      if (QueueLength() > kLikeQueueLimit || InQueue(d.User.Id)) {
        common::Print("存在了 不能参与");
        return false;
      }
      StartUpdate([msg, r] { UpdateQueuingGameplayList2(msg, r); });
    } else if (msg.Type == model::kLiveComment) {
      StartUpdate([msg, r] { UpdateQueuingGameplayList2(msg, r); });
    } else if (msg.Type == model::kLiveGift && r.Key == d.GiftName && d.RepeatEnd == 0) {
      StartUpdate([msg, r] { UpdateQueuingGameplayList2(msg, r); });
    }
  }
  return true;
}

PinBallSkillRequest Request(Trigger trigger, PinBallSkillRequest::Form form, std::int64_t useType, std::string oid,
                            std::string nickname, std::string avatar, std::string text) {
  return PinBallSkillRequest{.trigger = trigger, .form = form, .useType = useType, .oid = std::move(oid),
                             .nickname = std::move(nickname), .avatar = std::move(avatar), .text = std::move(text),
                             .message = {}};
}

void MatchSkills(const model::LiveMsgModel& msg, const model::WebSoketLiveDataModel& source) {
  const std::string type = std::to_string(msg.Type);
  const auto& d = msg.Data;
  const auto& u = d.User;
  const auto form = PinBallSkillRequest::Form::kStandard;
  for (const ControlMsgModel& r : source.PinBallGame.ControlMsgs) {
    if (r.Type != type) continue;
    if (msg.Type == model::kLiveComment) {
      if (d.Content == r.Key && !RunPinBallSkill(Request(Trigger::kComment, form, r.UseType, u.Id, u.NickName, u.Avatar, d.Content)))
        return;
      if (r.Key.find("力度") != std::string::npos && r.UseType == kStrengthSkill &&
          !RunPinBallSkill(Request(Trigger::kStrength, form, r.UseType, u.Id, u.NickName, u.Avatar, d.Content)))
        return;
    } else if (msg.Type == model::kLiveGift && d.GiftName == r.Key && d.RepeatEnd == 0) {
      if (!RunPinBallSkill(Request(Trigger::kGift, form, r.UseType, u.Id, u.NickName, u.Avatar, d.GiftName))) return;
    }
  }
}

// The alternative form's record upkeep of a gift: avatar and name follow the event.
void UpkeepChaRen(const model::ChanRenLiveMsgModel& msg) {
  LeaderboardDB* db = Store();
  if (db == nullptr) return;
  model::UserInfo stored;
  DbStatus s = db->GetUser(msg.userid, stored);
  if (s.ok()) {
    if (stored.Avatar != msg.avator) db->UpdateUserAvatar(msg.userid, msg.avator);
    if (stored.Name != msg.nick) db->UpdateUserName(msg.userid, msg.nick);
  } else if (s.IsNotFound()) {
    model::UserInfo fresh;
    fresh.Name = msg.nick;
    fresh.Avatar = msg.avator;
    s = db->CreateUserIfAbsent(msg.userid, fresh);
    if (s.code() == DbStatus::Code::kFailed) app::FatalExit(s.message());
  }
}

void RegisterChaRen(const model::ChanRenLiveMsgModel& msg, const model::WebSoketLiveDataModel& source) {
  for (const ControlMsgModel& r : source.PinBallGame.RegistrationMsgs) {
    if (r.Type != msg.type) continue;
    bool join = false;
    if (msg.type == "2") join = DecimalAboveZero(msg.content) || msg.content.find("仓") != std::string::npos;
    // A priced gift joins whatever its name, once: the name and the price rule never count it twice.
    if (msg.type == "3") join = r.Key == msg.giftName || r.UseType == kPricedGift;
    if (join) StartUpdate([msg, r] { UpdateQueuingGameplayListChaRen(msg, r); });
  }
}

void MatchSkillsChaRen(const model::ChanRenLiveMsgModel& msg, const model::WebSoketLiveDataModel& source) {
  const bool english = app::SettingModel.PinBallSetting.YuYinType == 1;
  const auto form = PinBallSkillRequest::Form::kChaRen;
  for (const ControlMsgModel& r : source.PinBallGame.ControlMsgs) {
    if (r.Type != msg.type) continue;
    if (msg.type == "2") {
      if (msg.content == r.Key &&
          !RunPinBallSkill(Request(Trigger::kComment, form, r.UseType, msg.userid, msg.nick, msg.avator, msg.content)))
        return;
      const char* word = english ? "Power" : "力度";
      if (r.Key.find(word) != std::string::npos && r.UseType == kStrengthSkill &&
          !RunPinBallSkill(Request(english ? Trigger::kStrengthEnglish : Trigger::kStrength, form, r.UseType, msg.userid,
                            msg.nick, msg.avator, msg.content)))
        return;
    } else if (msg.giftName == r.Key) {
      if (!RunPinBallSkill(Request(Trigger::kGift, form, r.UseType, msg.userid, msg.nick, msg.avator, msg.giftName))) return;
    }
  }
}

}  // namespace

void SetPinBallSkillHook(std::function<void(const PinBallSkillRequest&)> hook) {
  if (!hook) return SetPinBallSkillRunner(nullptr);
  SetPinBallSkillRunner([hook = std::move(hook)](const PinBallSkillRequest& request) {
    hook(request);
    return true;
  });
}

void SetPinBallSkillRunner(std::function<bool(const PinBallSkillRequest&)> runner) {
  std::lock_guard<std::mutex> lock(SkillHook().mu);
  SkillHook().hook = std::move(runner);
}

bool RunPinBallSkill(const PinBallSkillRequest& request) {
  std::function<bool(const PinBallSkillRequest&)> hook;
  {
    std::lock_guard<std::mutex> lock(SkillHook().mu);
    hook = SkillHook().hook;
  }
  if (hook) return hook(request);
  common::LogLine("[弹珠] 技能 " + std::to_string(request.useType) + " (" + request.text + "): 尚未接入");
  return true;
}

void PinBallLiveMsg(const std::string& bytes, int index) {
  model::LiveMsgModel msg;
  if (!common::DecodeJson(bytes, msg).ok() || msg.Type == model::kLiveIgnored) return;
  auto& d = msg.Data;
  if (msg.Type == model::kLiveGift) {
    LogGift(bytes);
    (void)EnsureViewerRecord(Store(), d.User);
    if (d.RepeatEnd == 0) CorrectCombo(d);
  }
  if (msg.Type == model::kLiveComment && PinBallSepakValidateString(d.Content))
    PingBallSpeak(d.User.NickName + "说：" + d.Content);
  const auto* source = Source(index);
  if (source == nullptr) return;
  if (!Register(msg, *source)) return;
  MatchSkills(msg, *source);
}

void PinBallChaoRenLiveMsg(const std::string& bytes, int index) {
  model::ChanRenLiveMsgModel msg;
  if (!common::DecodeJson(bytes, msg).ok() || (msg.type != "2" && msg.type != "3")) return;
  if (msg.type == "3") {
    LogGift(bytes);
    UpkeepChaRen(msg);
  }
  if (msg.type == "2" && PinBallSepakValidateString(msg.content)) PingBallSpeak(msg.nick + "说" + msg.content);
  const auto* source = Source(index);
  if (source == nullptr) return;
  RegisterChaRen(msg, *source);
  MatchSkillsChaRen(msg, *source);
}

void InstallPinBallGame() {
  RegisterLiveHandler(LiveHandlerKind::PinBallLiveMsg, [](const std::string& bytes, int i) { PinBallLiveMsg(bytes, i); });
  RegisterLiveHandler(LiveHandlerKind::PinBallChaoRenLiveMsg,
                      [](const std::string& bytes, int i) { PinBallChaoRenLiveMsg(bytes, i); });
  InstallPinBallRound();
}

}  // namespace logic
