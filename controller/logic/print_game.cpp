#include "controller/logic/print_game.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <utility>

#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/Log.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/live_sources.h"
#include "controller/logic/print_game_sender.h"
#include "controller/logic/sysspeak.h"

namespace logic {

namespace {

using model::ControlMsgModel;
using model::LiveMsgModel;

// Douyin serves avatars in several sizes; the print asks for the larger one.
constexpr char kDouyinPlatform[] = "Douyin";
constexpr std::string_view kSmallAvatar = "100X100";
constexpr std::string_view kSmallAvatarLower = "100x100";
constexpr std::string_view kLargeAvatar = "200x200";

// Replaced whole by SetPrintGameActions; each event works with the copy it loaded at its start.
std::shared_ptr<const PrintGameActions>& ActionsSlot() {
  static auto* slot = new std::shared_ptr<const PrintGameActions>(std::make_shared<PrintGameActions>(PrintGameActions::Real()));
  return *slot;
}

// One event on its way through the game; lives in the event's task.
struct Event {
  LiveMsgModel msg;
  std::shared_ptr<const PrintGameActions> actions;
  std::string avatar;                          // what picture jobs print; enlarged in place on Douyin
  std::int64_t budget = kMaxPrintJobsPerEvent;  // jobs this event may still add
  bool cut = false;                             // the budget ran out (logged once)
};

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

void Speak(const PrintGameActions& actions, std::string text) {
  // A busy synthesiser drops the text anyway; a task is not worth starting for it.
  if (isSpeak.load(std::memory_order_relaxed)) return;
  common::spawn([speak = actions.speak, text = std::move(text)] { speak(text); });
}

// The URL a picture job of registration `r` prints. Gift jobs with copies enlarge a copy of the
// URL; every other job enlarges the event's URL for the jobs after it too.
std::string PictureUrl(Event& ev, const ControlMsgModel& r) {
  if (ev.msg.Platform != kDouyinPlatform) return ev.avatar;
  if (ev.msg.Type == model::kLiveGift && r.ExcKey.ExcKeyMaxCount > 0) {
    std::string url = ev.avatar;
    ReplaceAll(url, kSmallAvatarLower, kLargeAvatar);
    return url;
  }
  ReplaceAll(ev.avatar, kSmallAvatar, kLargeAvatar);
  return ev.avatar;
}

// Adds `copies` jobs of registration `r`: its picture when UseType is set, else `line`.
void AddJobs(Event& ev, const ControlMsgModel& r, std::int64_t copies, const std::string& line) {
  for (std::int64_t i = 0; i < copies; ++i) {
    if (ev.budget == 0) {
      if (!ev.cut)
        common::LogLine("print: jobs of one " + std::to_string(ev.msg.Type) + " event cut to " +
                        std::to_string(kMaxPrintJobsPerEvent) + " for key " + r.Key);
      ev.cut = true;
      return;
    }
    --ev.budget;
    if (r.UseType != 0) {
      QueuePrintPicture(PictureUrl(ev, r));
    } else {
      QueuePrintText(line);
    }
  }
}

bool Cooled(const Event& ev, const ControlMsgModel& r) {
  return PassRegistrationCooling(app::SettingModel.MsgTimeType, ev.msg.Data.User.Id, r.Key, r.Time);
}

// The jobs of one registration that passed. Each kind's queue limit is tested once, before its jobs.
void ActOn(Event& ev, const ControlMsgModel& r) {
  const auto& d = ev.msg.Data;
  const std::string& nick = d.User.NickName;
  const std::size_t queued = PrintQueueLength();
  const std::int64_t copies = std::max<std::int64_t>(r.ExcKey.ExcKeyMaxCount, 1);
  switch (ev.msg.Type) {
    case model::kLiveViewerEntered:
      if (queued < kPrintEnterBelow) AddJobs(ev, r, 1, nick + " 来了");
      break;
    case model::kLiveLike:
      if (queued < kPrintLikeBelow) AddJobs(ev, r, 1, nick + " 点赞了");
      break;
    case model::kLiveComment:
      if (queued < kPrintCommentBelow) AddJobs(ev, r, copies, nick + " 说 " + d.Content);
      break;
    case model::kLiveGift:
      if (d.GiftName != r.Key || d.RepeatEnd != 0) break;
      for (std::int64_t g = std::max<std::int64_t>(d.GroupCount, 1); g > 0 && !ev.cut; --g)
        AddJobs(ev, r, copies, nick + " 送 " + d.GiftName);
      break;
    default: break;
  }
}

// The print registrations of every source, in order. A busy printer skips them before their
// cooling, so a skipped event leaves the window as it was.
void WalkRegistrations(Event& ev) {
  const std::string type = std::to_string(ev.msg.Type);
  for (const auto& source : app::SettingModel.WebSoketLiveDatas) {
    for (const ControlMsgModel& r : source.PrintGame.RegistrationMsgs) {
      if (r.Type != type || source.Platform != ev.msg.Platform) continue;
      if (PrintQueueLength() > kPrintRegistrationMaxQueued) continue;
      if (Cooled(ev, r)) ActOn(ev, r);
    }
  }
}

}  // namespace

PrintGameActions PrintGameActions::Real() {
  PrintGameActions a;
  a.speak = [](const std::string& text) { KOSpeak(text); };
  return a;
}

void SetPrintGameActions(PrintGameActions actions) {
  std::atomic_store(&ActionsSlot(),
                    std::shared_ptr<const PrintGameActions>(std::make_shared<PrintGameActions>(std::move(actions))));
}

std::optional<std::string> PrintAnnouncement(const LiveMsgModel& msg, const model::SpeakSettingModel& speak) {
  const auto badge = BadgeLevel(msg.Data.User);
  // Without a badge the viewer is always spoken to.
  auto reaches = [&](std::int64_t level) { return !badge || *badge >= level; };
  const std::string& nick = msg.Data.User.NickName;
  switch (msg.Type) {
    case model::kLiveViewerEntered:
      if (reaches(speak.WelcomeSpeakSetting.Level)) return nick + " 来了";
      break;
    case model::kLiveLike:
      if (reaches(speak.LikeSpeakSetting.Level)) return nick + " 点赞了";
      break;
    case model::kLiveComment:
      if (reaches(speak.CommentSpeakSetting.Level)) return nick + " 说 " + msg.Data.Content;
      break;
    case model::kLiveGift:
      if (msg.Data.RepeatEnd == 0 && reaches(speak.GiftSpeakSetting.Level)) return nick + "感谢送的" + msg.Data.GiftName;
      break;
    default: break;
  }
  return std::nullopt;
}

void PrintLiveMsgs(const std::string& bytes) {
  Event ev;
  ev.actions = std::atomic_load(&ActionsSlot());
  if (!common::DecodeJson(bytes, ev.msg).ok() || ev.msg.Type == model::kLiveIgnored) return;
  auto& d = ev.msg.Data;
  ev.avatar = d.User.Avatar;
  if (ev.msg.Type == model::kLiveGift) {
    if (app::Logger != nullptr) app::Logger->Log("INFO", bytes);
    if (d.RepeatEnd == 0) d.GiftCount = CorrectGiftCount(d.User.Id, d.GiftName, d.GiftCount);
  }
  if (auto text = PrintAnnouncement(ev.msg, app::SettingModel.SpeakSetting)) {
    // An entering viewer is also greeted on paper while the printer has next to nothing to do.
    if (ev.msg.Type == model::kLiveViewerEntered && PrintQueueLength() <= kPrintGreetingMaxQueued) {
      QueuePrintText(*text);
      --ev.budget;
    }
    Speak(*ev.actions, std::move(*text));
  }
  WalkRegistrations(ev);
}

void InstallPrintGame() {
  RegisterLiveHandler(LiveHandlerKind::PrintLiveMsgs, [](const std::string& bytes, int) { PrintLiveMsgs(bytes); });
}

}  // namespace logic
