#include "controller/logic/claw_game.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/Log.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/live_sources.h"

namespace logic {

namespace {

using model::ControlMsgModel;
using model::LiveMsgModel;

constexpr char kKwaiPlatform[] = "Kwai";
constexpr char kKwaiTicket[] = "人气票";
constexpr char kWantDoll[] = "我要娃娃";

// True when the queue is too long for this event to register by `r`: the whole event then ends.
bool OverLimit(const LiveMsgModel& msg, std::size_t waiting) {
  const auto& d = msg.Data;
  if (msg.Type == model::kLiveLike) return waiting > kClawLikeLimit;
  if (msg.Type == model::kLiveGift && msg.Platform == kKwaiPlatform && d.GiftName == kKwaiTicket) return waiting > kClawTicketLimit;
  if (msg.Type == model::kLiveComment && d.Content == kWantDoll) return waiting > kClawTicketLimit;
  return false;
}

bool Registers(const LiveMsgModel& msg, const ControlMsgModel& r) {
  const auto& d = msg.Data;
  switch (msg.Type) {
    case model::kLiveLike: return true;
    case model::kLiveComment: return d.Content == r.Key;
    case model::kLiveGift: return d.GiftName == r.Key && d.RepeatEnd == 0;
    default: return false;
  }
}

// The registrations of the source, in order. False when a limit ended the event.
bool Register(const LiveMsgModel& msg, const model::WebSoketLiveDataModel& source) {
  const std::string type = std::to_string(msg.Type);
  for (const ControlMsgModel& r : source.WaWaJiGame.RegistrationMsgs) {
    if (r.Type != type || source.Platform != msg.Platform) continue;
    if (OverLimit(msg, ClawQueueSize())) return false;
    // The queue is keyed by viewer id: an event without a usable one cannot hold an entry.
    const std::string& id = msg.Data.User.Id;
    if (Registers(msg, r) && !id.empty() && id.size() <= kClawMaxText) UpdateQueuingGameLiveWaWaJi(msg, r);
  }
  return true;
}

bool HeadMaySteer(const std::string& id) {
  std::lock_guard lock(updateMutex);
  const auto& queue = WaWaJiQueuingGameplayList;
  return !queue.empty() && queue.front().player.Oid == id && queue.front().player.AvailableCount > 0;
}

void Steer(const LiveMsgModel& msg, const model::WebSoketLiveDataModel& source) {
  const std::string type = std::to_string(msg.Type);
  const auto& d = msg.Data;
  for (const ControlMsgModel& c : source.WaWaJiGame.ControlMsgs) {
    if (c.Type != type || c.UseType != 1 || !IsSteeringCommand(d.Content) || !HeadMaySteer(d.User.Id)) continue;
    if (!common::spawn([content = d.Content, id = d.User.Id] { HandChanOPMsg(content, id); }))
      common::LogLine("claw machine: no task for a steering command");
  }
}

void TopListLoop() {
  for (;;) {
    common::Clock::sleep_for(kClawTopListFirst);
    SendWaWaJiTopList();
    common::Clock::sleep_for(kClawTopListGap);
  }
}

// The head entry as it is now, or none. Takes updateMutex.
std::optional<ClawQueueEntry> Head() {
  std::lock_guard lock(updateMutex);
  if (WaWaJiQueuingGameplayList.empty()) return std::nullopt;
  return WaWaJiQueuingGameplayList.front();
}

// After a win: the entry shows the viewer's new standing, and leaves when its grabs are used up.
void SettleWin(std::uint64_t serial, const std::optional<model::UserInfo>& ranked) {
  std::lock_guard lock(updateMutex);
  auto& queue = WaWaJiQueuingGameplayList;
  auto it = std::find_if(queue.begin(), queue.end(), [&](const ClawQueueEntry& e) { return e.serial == serial; });
  if (it == queue.end()) return;  // the turn timer or the watchdog took it meanwhile
  if (ranked) {
    it->player.Score = ranked->Score;
    it->player.Rank = ranked->Rank;
    it->player.BankruptCount = ranked->BankruptCount;
  }
  // The steering command that is still running keeps isHand: it alone clears it, so a second
  // command cannot drive the claw alongside it.
  if (it->player.AvailableCount <= 0) {
    if (it == queue.begin()) ResetHeadWatchdog();
    queue.erase(it);
  }
}

}  // namespace

void WaWaLiveMsg(const std::string& bytes, int sourceIndex) {
  LiveMsgModel msg;
  if (!common::DecodeJson(bytes, msg).ok() || msg.Type == model::kLiveIgnored) return;
  auto actions = ClawActions();
  auto& d = msg.Data;
  if (msg.Type == model::kLiveGift) {
    if (app::Logger != nullptr) app::Logger->Log("INFO", bytes);
    EnsureViewerRecord(actions->store ? actions->store() : nullptr, d.User);
    if (d.RepeatEnd == 0) {
      common::Print("当前礼物数量 " + std::to_string(d.GiftCount));
      d.GiftCount = CorrectGiftCount(d.User.Id, d.GiftName, d.GiftCount);
    }
  }
  const auto& sources = app::SettingModel.WebSoketLiveDatas;
  if (sourceIndex < 0 || static_cast<std::size_t>(sourceIndex) >= sources.size()) return;
  const auto& source = sources[static_cast<std::size_t>(sourceIndex)];
  if (!Register(msg, source)) return;
  Steer(msg, source);
}

void WinWaWaJiScore() {
  auto actions = ClawActions();
  LeaderboardDB* db = actions->store ? actions->store() : nullptr;
  const std::optional<ClawQueueEntry> head = Head();
  if (!head || db == nullptr) return;
  const auto& player = head->player;
  model::UserInfo record;
  if (!db->GetUser(player.Oid, record).ok()) return;  // no record: the win changes nothing
  ClawSpeak(*actions, record.Name + std::to_string(player.CurScore) + "战绩");
  actions->effectSound(kClawWinSound);
  db->IncrementUserScore(player.Oid, player.CurScore);
  db->IncrementUserBankruptCount(player.Oid, 1);
  SendClawMessage(*actions, kClawWin, common::ToJsonValue(player));  // the standing from before the win
  std::int64_t rank = 0;
  model::UserInfo ranked;
  std::optional<model::UserInfo> after;
  if (db->GetUserScoreRank(player.Oid, rank, ranked).ok()) after = ranked;
  SettleWin(head->serial, after);
  common::Clock::sleep_for(kClawWinQueuePause);
  {
    std::lock_guard lock(updateMutex);
    StageWaWaJiGameWebData();
  }
  SendStagedWaWaJiGameWebData(*actions);
}

void SendWaWaJiTopList() {
  auto actions = ClawActions();
  LeaderboardDB* db = actions->store ? actions->store() : nullptr;
  if (db == nullptr) return;
  std::vector<model::UserInfo> top;
  db->GetTopN(kClawTopListSize, top);  // a failed read sends what it collected
  SendClawMessage(*actions, kClawTopList, common::ToJsonValue(top));
}

void InstallClawGame() {
  RegisterLiveHandler(LiveHandlerKind::WaWaLiveMsg, [](const std::string& bytes, int i) { WaWaLiveMsg(bytes, i); });
}

void StartClawWatchdog() {
  common::spawn_long_lived("claw machine watchdog", "every second, removes a claw player who has held the head for 60 s",
                           HeadWatchdogTask);
}

void LoadWaWa() {
  if (app::SettingModel.DeviceType != 1) return;
  common::spawn_long_lived("claw machine top list", "sends the top 15 to the overlays 10 s after start, then every 130 s",
                           TopListLoop);
}

}  // namespace logic
