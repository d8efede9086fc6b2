#include "controller/logic/claw_game_queue.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/PS.h"
#include "controller/logic/claw_game_turns.h"
#include "controller/logic/leaderboard_service.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/repeated_failure.h"
#include "controller/logic/sysspeak.h"
#include "controller/model/overlay_model.h"

namespace logic {

namespace {

using model::WaWaJiGameplayModel;

// Replaced whole by SetClawGameActions; each task works with the copy it loaded at its start.
std::shared_ptr<const ClawGameActions>& ActionsSlot() {
  static auto* slot = new std::shared_ptr<const ClawGameActions>(std::make_shared<ClawGameActions>(ClawGameActions::Real()));
  return *slot;
}

std::atomic<std::uint64_t> nextSerial{1};

// A flood of registrations into a full queue gets one line per run, not one per event.
RepeatedFailureLog& FullQueueLog() {
  static auto* log = new RepeatedFailureLog("claw machine");
  return *log;
}

// a * b + c for grab counts: never negative, stopping at the largest value instead of wrapping.
std::int64_t AddGrabs(std::int64_t have, std::int64_t per, std::int64_t times) {
  std::int64_t added = 0, sum = 0;
  if (per <= 0 || times <= 0) return have;
  if (__builtin_mul_overflow(per, times, &added) || __builtin_add_overflow(have, added, &sum)) return INT64_MAX;
  return sum;
}

// What the leaderboard says of the viewer before the queue is touched.
struct StoredViewer {
  model::UserInfo stored;  // the record as kept (its Rank field as stored)
  std::int64_t rank = 0;   // the computed score rank
};

// Refreshes the viewer's name and avatar, or creates the record. None when there is no record to
// show (no store, an unusable viewer id, a failed read).
std::optional<StoredViewer> ReadViewer(LeaderboardDB* db, const model::LiveUserModel& user) {
  if (db == nullptr) return std::nullopt;
  StoredViewer v;
  model::UserInfo ranked;
  if (!db->GetUserScoreRank(user.Id, v.rank, ranked).ok()) {
    EnsureViewerRecord(db, user);  // creates a missing record; logs an unusable id or a failed read
    return std::nullopt;
  }
  if (ranked.Avatar != user.Avatar) db->UpdateUserAvatar(user.Id, user.Avatar);
  if (ranked.Name != user.NickName) db->UpdateUserName(user.Id, user.NickName);
  if (!db->GetUser(user.Id, v.stored).ok()) v.stored = ranked;
  return v;
}

std::string Decimal(std::int64_t n) { return std::to_string(n); }

// A new entry for the sender of `event`, and what to say about it.
WaWaJiGameplayModel NewEntry(const model::LiveMsgModel& event, const model::ControlMsgModel& r,
                             const std::optional<StoredViewer>& viewer, std::string& speech) {
  const auto& d = event.Data;
  WaWaJiGameplayModel e;
  e.Nickname = ClippedText(d.User.NickName);
  e.Avatar = ClippedText(d.User.Avatar);
  e.Oid = d.User.Id;
  if (viewer) {
    e.Rank = viewer->rank;
    e.Score = viewer->stored.Score;
    e.Count = viewer->stored.Count;
    e.BankruptCount = viewer->stored.BankruptCount;
  }
  e.CurScore = r.ExcKey.Score;
  const std::string worth = "，本局抓中获得" + Decimal(e.CurScore) + "战绩";
  if (event.Type == model::kLiveGift) {
    e.AvailableCount = 1;
    e.IsJumping = 1;
    speech = "感谢" + e.Nickname + "送的" + ClippedText(d.GiftName) + worth;
  } else {
    e.AvailableCount = std::max<std::int64_t>(r.ExcKey.ExcKeyMaxCount, 0);
    speech = "恭喜" + e.Nickname + (event.Type == model::kLiveLike ? "点赞获得抓取次数" : "获得抓娃娃机会") + worth;
  }
  return e;
}

// A gift entry goes before the first entry, from the second on, worth less than it; the head is
// never displaced and equal values keep their arrival order.
void Insert(ClawQueueEntry entry, bool byGift) {
  auto& queue = WaWaJiQueuingGameplayList;
  auto at = queue.end();
  if (byGift && !queue.empty()) {
    at = std::next(queue.begin());
    while (at != queue.end() && at->player.CurScore >= entry.player.CurScore) ++at;
  }
  queue.insert(at, std::move(entry));
}

// Tops up the viewer's entry worth r's score. Returns false when the entry is worth too little to
// be topped up (nothing is sent then). Requires updateMutex.
bool TopUp(ClawQueueEntry& found, const model::LiveMsgModel& event, const model::ControlMsgModel& r,
           const std::optional<StoredViewer>& viewer) {
  auto& e = found.player;
  if (e.CurScore < 11) return false;
  if (viewer) {
    e.Rank = viewer->stored.Rank;
    e.Score = viewer->stored.Score;
    e.Count = viewer->stored.Count;
  }
  const auto& d = event.Data;
  if (event.Type == model::kLiveLike) e.AvailableCount = AddGrabs(e.AvailableCount, r.ExcKey.ExcKeyMaxCount, 1);
  if (event.Type == model::kLiveGift)
    e.AvailableCount = AddGrabs(e.AvailableCount, r.ExcKey.ExcKeyMaxCount, d.ComboCount != 0 ? d.ComboCount : d.GiftCount);
  return true;
}

void StartFirstTurnLater() {
  auto later = [] {
    common::Clock::sleep_for(kClawFirstTurnDelay);
    Start();
  };
  if (!common::spawn(later)) common::LogLine("claw machine: no task for the first turn");
}

}  // namespace

ClawGameActions ClawGameActions::Real() {
  ClawGameActions a;
  a.writeClaw = [](const SerialFrame& frame) { Serial_WriteData(0, frame); };
  a.speak = [](const std::string& text) { PinBallActions()->speak(text); };
  a.store = [] { return Leaderboard().Await(); };
  a.announce = [](const std::string& json) { app::Chanwebsokemsg.put(json); };
  a.effectSound = [](const std::string& file) { PutEffectSound(file); };
  return a;
}

void SetClawGameActions(ClawGameActions actions) {
  std::atomic_store(&ActionsSlot(), std::shared_ptr<const ClawGameActions>(std::make_shared<ClawGameActions>(std::move(actions))));
}

std::shared_ptr<const ClawGameActions> ClawActions() { return std::atomic_load(&ActionsSlot()); }

void ClawSpeak(const ClawGameActions& actions, std::string text) {
  // A busy synthesiser drops the text anyway; a task is not worth starting for it.
  if (isSpeak.load(std::memory_order_relaxed)) return;
  common::spawn([speak = actions.speak, text = std::move(text)] { speak(text); });
}

void SendClawMessage(const ClawGameActions& actions, std::int64_t type, const boost::json::value& datas) {
  actions.announce(common::EncodeJson(model::PointsGameWebData{type, datas}));
}

namespace {

struct StagedQueueList {
  std::mutex mu;
  std::string json;           // guarded by mu: the latest list staged
  std::uint64_t staged = 0;   // guarded by mu: lists staged so far
  std::mutex send_mu;         // held while a list goes out, so lists leave in the order staged
  std::uint64_t sent = 0;     // guarded by send_mu: the number of the last list sent
};

StagedQueueList& QueueList() {
  static auto* list = new StagedQueueList();  // never destroyed: claw tasks may run at exit
  return *list;
}

}  // namespace

void StageWaWaJiGameWebData() {
  boost::json::array list;
  list.reserve(WaWaJiQueuingGameplayList.size());
  for (const auto& entry : WaWaJiQueuingGameplayList) list.push_back(common::ToJsonValue(entry.player));
  std::string json = common::EncodeJson(model::PointsGameWebData{kClawQueue, std::move(list)});
  auto& staged = QueueList();
  std::lock_guard lock(staged.mu);
  staged.json = std::move(json);
  ++staged.staged;
}

void SendStagedWaWaJiGameWebData(const ClawGameActions& actions) {
  auto& staged = QueueList();
  std::lock_guard send(staged.send_mu);
  std::string json;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(staged.mu);
    if (staged.staged == staged.sent) return;  // already sent by whoever staged a newer one
    json = staged.json;
    number = staged.staged;
  }
  actions.announce(json);  // may wait for room in the overlay queue; holds only send_mu
  staged.sent = number;
}

std::size_t ClawQueueSize() {
  std::lock_guard lock(updateMutex);
  return WaWaJiQueuingGameplayList.size();
}

std::string ClippedText(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not mid-character
  return text.substr(0, cut);
}

void UpdateQueuingGameLiveWaWaJi(const model::LiveMsgModel& event, const model::ControlMsgModel& r) {
  auto actions = ClawActions();
  const auto& d = event.Data;
  // The store's durable commits run before the game lock is taken, so that they never hold up
  // the steering and the timers.
  const std::optional<StoredViewer> viewer = ReadViewer(actions->store ? actions->store() : nullptr, d.User);
  std::string speech;
  bool firstTurn = false;
  {
    std::lock_guard lock(updateMutex);
    auto& queue = WaWaJiQueuingGameplayList;
    auto found = std::find_if(queue.begin(), queue.end(), [&](const ClawQueueEntry& e) {
      return e.player.Oid == d.User.Id && e.player.CurScore == r.ExcKey.Score;
    });
    if (found != queue.end()) {
      if (!TopUp(*found, event, r, viewer)) return;
    } else if (queue.size() >= kClawQueueCapacity) {
      FullQueueLog().Record(common::Status::Error("queue full (" + Decimal(kClawQueueCapacity) + "): registration refused"));
      return;
    } else {
      Insert({nextSerial++, NewEntry(event, r, viewer, speech)}, event.Type == model::kLiveGift);
    }
    StageWaWaJiGameWebData();
    firstTurn = queue.size() == 1;
  }
  SendStagedWaWaJiGameWebData(*actions);
  if (!speech.empty()) ClawSpeak(*actions, std::move(speech));
  if (firstTurn) StartFirstTurnLater();
}

}  // namespace logic
