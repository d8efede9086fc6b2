#include "controller/logic/ko_game.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/Log.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/ko_follow_up.h"
#include "controller/logic/ko_key_runner.h"
#include "controller/logic/leaderboard_service.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/live_sources.h"
#include "controller/logic/sysspeak.h"
#include "controller/model/overlay_model.h"

namespace logic {

namespace {

using model::ControlMsgModel;
using model::LiveMsgModel;

// The one gift that every gift registration of a Kwai source awards, whatever its Key.
constexpr char kKwaiPlatform[] = "Kwai";
constexpr char kKwaiTicket[] = "人气票";

// Replaced whole by SetKOGameActions; each event works with the copy it loaded at its start.
std::shared_ptr<const KOGameActions>& ActionsSlot() {
  static auto* slot = new std::shared_ptr<const KOGameActions>(std::make_shared<KOGameActions>(KOGameActions::Real()));
  return *slot;
}
std::shared_ptr<const KOGameActions> CurrentActions() { return std::atomic_load(&ActionsSlot()); }

// Which entry point an event came through: the rules differ in a few places.
enum class Entry { kOneSource, kAllSources };

// One event on its way through the game; lives in the event's task.
struct Event {
  LiveMsgModel msg;
  Entry entry = Entry::kOneSource;
  std::shared_ptr<const KOGameActions> actions;
};

// A registration the event passed and matched: it earns its Score once and runs its keys once
// per group. Points to the registration in the settings, which outlive the event.
struct Match {
  const ControlMsgModel* registration;
  std::int64_t groups;
  bool namedGift;
};

bool Reaches(std::optional<std::int64_t> badge, std::int64_t level) { return badge && *badge >= level; }

// ExcKey when set, then each of ExcKeys: registrations written by the editor keep their keys in
// ExcKeys and leave ExcKey empty. An empty key is never executed.
std::vector<std::string> KeysOf(const model::ExcKeyModel& exc) {
  std::vector<std::string> keys;
  if (!exc.ExcKey.empty()) keys.push_back(exc.ExcKey);
  for (const auto& key : exc.ExcKeys)
    if (!key.empty()) keys.push_back(key);
  return keys;
}

// Each key execution is a task of its own, so executions of one event may overlap. The event's
// very last execution runs in the event's own task instead (`lastHere`): nothing of the event
// waits for it, and a task hand-off per gift is the largest cost of a busy room. A refused task
// runs here too rather than being lost.
void StartKeys(const KOGameActions& actions, const std::vector<std::string>& keys, bool lastHere) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto run = [execute = actions.execute, key = keys[i]] { execute(key, 0); };
    if ((lastHere && i + 1 == keys.size()) || !common::spawn(run)) run();
  }
}

void Speak(const KOGameActions& actions, std::string text) {
  // A busy synthesiser drops the text anyway; a task is not worth starting for it.
  if (isSpeak.load(std::memory_order_relaxed)) return;
  common::spawn([speak = actions.speak, text = std::move(text)] { speak(text); });
}

// A registration of the single-source entry always cools per viewer.
bool Cooled(const Event& ev, const ControlMsgModel& r) {
  const std::int64_t mode = ev.entry == Entry::kOneSource ? 0 : app::SettingModel.MsgTimeType;
  return PassRegistrationCooling(mode, ev.msg.Data.User.Id, r.Key, r.Time);
}

// Runs the keys of `r` once per group: repeated ExcKeyMaxCount times kKOKeyRunGap apart when it
// is above 0, else at once; a gift through KOLiveMsgs may also have a delayed follow-up.
// `lastOfEvent`: no other registration of the event runs keys after this one.
void RunKeys(const Event& ev, const ControlMsgModel& r, std::int64_t groups, bool namedGift, bool lastOfEvent) {
  const std::vector<std::string> keys = KeysOf(r.ExcKey);
  const std::int64_t repeats = std::max<std::int64_t>(r.ExcKey.ExcKeyMaxCount, 1);
  std::int64_t runs = 0;
  if (__builtin_mul_overflow(std::max<std::int64_t>(groups, 1), repeats, &runs) || runs > kMaxKeyRunsPerEvent) {
    common::LogLine("KO: " + std::to_string(groups) + " groups x " + std::to_string(repeats) + " runs cut to " +
                    std::to_string(kMaxKeyRunsPerEvent) + " for key " + r.Key);
    runs = kMaxKeyRunsPerEvent;
  }
  const bool paced = r.ExcKey.ExcKeyMaxCount > 0;
  const auto& after = r.ExcKey.AfterExcKey;
  const bool followUp = namedGift && !paced && ev.entry == Entry::kAllSources && !after.ExcKey.empty() && after.Time > 0;
  for (std::int64_t run = 0; run < runs; ++run) {
    if (paced) common::Clock::sleep_for(kKOKeyRunGap);
    // Scheduled before the keys start, one of which may run in this task for a while.
    if (followUp) {
      const auto due = common::Clock::now() + std::chrono::seconds(std::min<std::int64_t>(after.Time, 365LL * 86400));
      FollowUps().Schedule(due, [actions = ev.actions, keys] { StartKeys(*actions, keys, false); });
    }
    StartKeys(*ev.actions, keys, lastOfEvent && run + 1 == runs);
  }
}

// What `r` makes of an event that passed its cooling: a like, a comment with its text or the
// Kwai ticket earn once and run the keys once; a gift of its name earns once and runs them per group.
void MatchRegistration(const Event& ev, const ControlMsgModel& r, std::vector<Match>& matches) {
  const auto& d = ev.msg.Data;
  const std::int64_t type = ev.msg.Type;
  const bool like = type == model::kLiveLike;
  const bool kwaiTicket = type == model::kLiveGift && ev.msg.Platform == kKwaiPlatform && d.GiftName == kKwaiTicket;
  const bool comment = type == model::kLiveComment && d.Content == r.Key;
  const bool namedGift = type == model::kLiveGift && d.GiftName == r.Key && d.RepeatEnd == 0;
  if (like || kwaiTicket || comment) matches.push_back({&r, 1, false});
  if (namedGift) matches.push_back({&r, d.GroupCount, true});
}

// The registrations of one source, in order. The cooling runs before the event is compared with
// the registration's Key, so an event of the right type starts or uses up the window even when
// its text does not match.
void WalkRegistrations(const Event& ev, const model::WebSoketLiveDataModel& source, std::vector<Match>& matches) {
  const std::string type = std::to_string(ev.msg.Type);
  for (const ControlMsgModel& r : source.KOGame.RegistrationMsgs) {
    if (r.Type != type || source.Platform != ev.msg.Platform) continue;
    if (Cooled(ev, r)) MatchRegistration(ev, r, matches);
  }
}

std::vector<std::int64_t> Awards(const std::vector<Match>& matches) {
  std::vector<std::int64_t> awards;
  awards.reserve(matches.size());
  for (const Match& m : matches) awards.push_back(m.registration->ExcKey.Score);
  return awards;
}

void RunAllKeys(const Event& ev, const std::vector<Match>& matches) {
  for (std::size_t i = 0; i < matches.size(); ++i)
    RunKeys(ev, *matches[i].registration, matches[i].groups, matches[i].namedGift, i + 1 == matches.size());
}

// The viewer's record and every award of the event share one durable commit, made before any of
// the event's keys run (a store error leaves the points out; the keys still run).
void AwardAndRunKeys(const Event& ev, const std::vector<Match>& matches) {
  LeaderboardDB* db = ev.actions->store ? ev.actions->store() : nullptr;
  RecordViewerEvent(db, ev.msg.Data.User, Awards(matches));  // every viewer who shows up gets a record
  RunAllKeys(ev, matches);
}

// As AwardAndRunKeys, but the calling task does not wait for the commit: once it is on disk, the
// keys start in a task of their own (the committing task must not wait on them), bounded by
// KOKeys(), whose slot the calling task takes first.
void AwardThenStartKeys(std::shared_ptr<const Event> ev, std::vector<Match> matches) {
  LeaderboardDB* db = ev->actions->store ? ev->actions->store() : nullptr;
  const model::LiveUserModel& user = ev->msg.Data.User;
  std::vector<std::int64_t> awards = Awards(matches);
  if (!matches.empty()) KOKeys().Admit();
  RecordViewerEventAsync(db, user, std::move(awards), [ev = std::move(ev), matches = std::move(matches)](ViewerRecord) {
    if (!matches.empty()) KOKeys().Run([ev, matches] { RunAllKeys(*ev, matches); });
  });
}

// The steps before the leaderboard: decode, gift log and combo count, announcement, and the
// registrations the event passes and matches. False for an event that is dropped.
bool Prepare(const std::string& bytes, Entry entry, int sourceIndex, Event& ev, std::vector<Match>& matches) {
  ev.entry = entry;
  ev.actions = CurrentActions();
  if (!common::DecodeJson(bytes, ev.msg).ok() || ev.msg.Type == model::kLiveIgnored) return false;
  auto& d = ev.msg.Data;
  if (ev.msg.Type == model::kLiveGift) {
    if (app::Logger != nullptr) app::Logger->Log("INFO", bytes);
    if (d.RepeatEnd == 0) d.GiftCount = CorrectGiftCount(d.User.Id, d.GiftName, d.GiftCount);
  }
  if (auto text = KOAnnouncement(ev.msg, entry == Entry::kAllSources, app::SettingModel.SpeakSetting))
    Speak(*ev.actions, std::move(*text));
  const auto& sources = app::SettingModel.WebSoketLiveDatas;
  if (entry == Entry::kAllSources) {
    for (const auto& source : sources) WalkRegistrations(ev, source, matches);
  } else if (sourceIndex >= 0 && static_cast<std::size_t>(sourceIndex) < sources.size()) {
    WalkRegistrations(ev, sources[static_cast<std::size_t>(sourceIndex)], matches);
  }
  return true;
}

void HandleEvent(const std::string& bytes, Entry entry, int sourceIndex) {
  Event ev;
  std::vector<Match> matches;
  if (Prepare(bytes, entry, sourceIndex, ev, matches)) AwardAndRunKeys(ev, matches);
}

void HandleRoutedEvent(const std::string& bytes, Entry entry, int sourceIndex) {
  auto ev = std::make_shared<Event>();
  std::vector<Match> matches;
  if (Prepare(bytes, entry, sourceIndex, *ev, matches)) AwardThenStartKeys(std::move(ev), std::move(matches));
}

void TopListLoop() {
  for (;;) {
    common::Clock::sleep_for(kKOTopListFirst);
    SendKOData();
    common::Clock::sleep_for(kKOTopListGap);
  }
}

}  // namespace

KOGameActions KOGameActions::Real() {
  KOGameActions a;
  a.execute = [](const std::string& key, std::int64_t count) { EventExecution(key, count); };
  a.speak = [](const std::string& text) { KOSpeak(text); };
  a.store = [] { return Leaderboard().Await(); };
  a.announce = [](const std::string& json) { app::Chanwebsokemsg.put(json); };
  return a;
}

void SetKOGameActions(KOGameActions actions) {
  std::atomic_store(&ActionsSlot(), std::shared_ptr<const KOGameActions>(std::make_shared<KOGameActions>(std::move(actions))));
}

std::optional<std::string> KOAnnouncement(const LiveMsgModel& msg, bool allSources, const model::SpeakSettingModel& speak) {
  const auto badge = BadgeLevel(msg.Data.User);
  const std::string& nick = msg.Data.User.NickName;
  // Without a badge KOLiveMsg speaks unless welcomes are off; KOLiveMsgs always does.
  const bool unbadged = allSources || speak.WelcomeSpeakSetting.Level != -1;
  auto when = [&](std::int64_t level) { return badge ? Reaches(badge, level) : unbadged; };
  bool say = false;
  std::string text;
  switch (msg.Type) {
    case model::kLiveViewerEntered: say = when(speak.WelcomeSpeakSetting.Level), text = nick + "来了"; break;
    case model::kLiveLike: say = when(speak.LikeSpeakSetting.Level), text = nick + "点赞了"; break;
    case model::kLiveFollow: say = allSources && when(speak.LikeSpeakSetting.Level), text = nick + "关注了"; break;
    case model::kLiveComment: say = when(speak.CommentSpeakSetting.Level), text = nick + "说" + msg.Data.Content; break;
    case model::kLiveGift:
      say = allSources || when(speak.GiftSpeakSetting.Level), text = nick + "感谢送的" + msg.Data.GiftName;
      break;
    case model::kLiveShare: say = allSources, text = "感谢" + nick + "分享直播间"; break;
    default: break;
  }
  if (!say) return std::nullopt;
  return text;
}

void KOLiveMsg(const std::string& bytes, int sourceIndex) { HandleEvent(bytes, Entry::kOneSource, sourceIndex); }

void KOLiveMsgs(const std::string& bytes) { HandleEvent(bytes, Entry::kAllSources, -1); }

void SendKOData() {
  auto actions = CurrentActions();
  LeaderboardDB* db = actions->store ? actions->store() : nullptr;
  if (db == nullptr) return;
  std::vector<model::UserInfo> top;
  db->GetTopN(kKOTopListSize, top);  // a failed read sends what it collected
  actions->announce(common::EncodeJson(model::PointsGameWebData{0, common::ToJsonValue(top)}));
}

void InstallKOGame() {
  RegisterQuickLiveHandler(LiveHandlerKind::KOLiveMsg,
                           [](const std::string& bytes, int i) { HandleRoutedEvent(bytes, Entry::kOneSource, i); });
  RegisterQuickLiveHandler(LiveHandlerKind::KOLiveMsgs,
                           [](const std::string& bytes, int) { HandleRoutedEvent(bytes, Entry::kAllSources, -1); });
}

void LoadKO() {
  if (app::SettingModel.DeviceType != 2) return;
  common::spawn_long_lived("KO top list", "sends the top 100 to the overlays 5 s after start, then every 125 s", TopListLoop);
}

}  // namespace logic
