#include "controller/logic/queue_games.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/json/serialize.hpp>

#include "common/console.h"
#include "common/json_codec.h"
#include "common/serial_queue.h"
#include "controller/app/state.h"
#include "controller/logic/WebSoketService.h"
#include "controller/logic/current_user.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/leaderboard_service.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/pinball_game_round.h"
#include "controller/logic/repeated_failure.h"
#include "controller/logic/sysspeak.h"
#include "controller/model/overlay_model.h"

namespace logic {

namespace {

std::shared_ptr<const QueueGameActions>& ActionsSlot() {
  static auto* slot =
      new std::shared_ptr<const QueueGameActions>(std::make_shared<QueueGameActions>(QueueGameActions::Real()));
  return *slot;
}

// One overlay message; a snapshot carries its list and its number among that list's snapshots.
struct OverlayItem {
  std::string json;
  int snapshotKind = -1;  // -1: an event message, never skipped
  std::uint64_t generation = 0;
};

constexpr auto kSnapshotKinds = static_cast<std::size_t>(QueueGameSnapshot::kCount);
// The number of the latest snapshot made per list; read by the outlet's handler.
std::array<std::atomic<std::uint64_t>, kSnapshotKinds> latestSnapshot{};
std::atomic<std::uint64_t> supersededSnapshots{0};

// A snapshot that found the outlet full waits here, the latest of its list only, for the handler
// to send it after the message in hand: the overlays always end with the newest list.
struct HeldSnapshot {
  std::mutex mu;
  std::string json;              // guarded by mu
  std::uint64_t generation = 0;  // guarded by mu; 0: nothing held
};
std::array<HeldSnapshot, kSnapshotKinds>& HeldSnapshots() {
  static auto* held = new std::array<HeldSnapshot, kSnapshotKinds>();
  return *held;
}

RepeatedFailureLog& DroppedOverlayLog() {
  static auto* log = new RepeatedFailureLog("queue games: overlay message");
  return *log;
}

// Outlet's handler only.
void SendHeldSnapshots() {
  for (std::size_t k = 0; k < kSnapshotKinds; ++k) {
    std::string json;
    {
      HeldSnapshot& held = HeldSnapshots()[k];
      std::lock_guard lock(held.mu);
      if (held.generation == 0) continue;
      const bool latest = held.generation == latestSnapshot[k].load();
      held.generation = 0;
      if (!latest) continue;  // a later one is queued in the outlet
      json = std::move(held.json);
    }
    QueueGamesActions()->announce(json);
  }
}

void Announce(OverlayItem& item) {
  if (item.snapshotKind >= 0 && latestSnapshot[item.snapshotKind].load() != item.generation) {
    supersededSnapshots.fetch_add(1, std::memory_order_relaxed);
  } else {
    QueueGamesActions()->announce(item.json);
  }
  SendHeldSnapshots();
}

// The outlets' handlers look the actions up for every item, so a test's recorders catch what
// its own steps sent even when the outlet was started earlier.
common::SerialQueue<OverlayItem>& OverlayOutlet() {
  static auto* outlet = new common::SerialQueue<OverlayItem>(kQueueGameOverlayBacklog, Announce);
  return *outlet;
}

common::SerialQueue<std::string>& SpeechOutlet() {
  static auto* outlet = new common::SerialQueue<std::string>(
      kQueueGameSpeechBacklog, [](std::string& text) { QueueGamesActions()->speak(text); });
  return *outlet;
}

RepeatedFailureLog& DroppedSpeechLog() {
  static auto* log = new RepeatedFailureLog("queue games: speech");
  return *log;
}

}  // namespace

QueueGameActions QueueGameActions::Real() {
  QueueGameActions a;
  a.speak = [](const std::string& text) { TTS{}.Speak(text); };
  a.announce = [](const std::string& json) { app::Chanwebsokemsg.put(json); };
  a.execute = [](const std::string& key) { EventExecution(key, 0); };
  a.putKey = [](const std::string& key) { app::ChanExcKey.put(key); };
  a.pullLever = [] { LaGan(); };
  a.store = [] { return Leaderboard().Await(); };
  return a;
}

void SetQueueGameActions(QueueGameActions actions) {
  std::atomic_store(&ActionsSlot(),
                    std::shared_ptr<const QueueGameActions>(std::make_shared<QueueGameActions>(std::move(actions))));
}

std::shared_ptr<const QueueGameActions> QueueGamesActions() { return std::atomic_load(&ActionsSlot()); }

void SendQueueGameMessage(std::int64_t msgType, boost::json::value datas) {
  SendQueueGameText(common::EncodeJson(model::PointsGameWebData{msgType, std::move(datas)}));
}

void SendQueueGameText(std::string json) {
  const bool queued = OverlayOutlet().try_put(OverlayItem{std::move(json)});
  DroppedOverlayLog().Record(queued ? common::Status::OK()
                                    : common::Status::Error("dropped, " + std::to_string(kQueueGameOverlayBacklog) +
                                                            " messages already wait for the overlays"));
}

void SendQueueGameSnapshot(QueueGameSnapshot kind, std::string json) {
  const auto k = static_cast<std::size_t>(kind);
  // Numbered and queued in one order: senders hold CurUser.mu.
  const std::uint64_t mine = latestSnapshot[k].fetch_add(1) + 1;
  OverlayItem item{std::move(json), static_cast<int>(k), mine};
  if (OverlayOutlet().try_put(item)) return;  // a copy: a refused item is gone
  // The outlet is full, so its handler is busy and will send the held list after its message.
  HeldSnapshot& held = HeldSnapshots()[k];
  std::lock_guard lock(held.mu);
  held.json = std::move(item.json);
  held.generation = mine;
}

std::uint64_t SupersededQueueGameSnapshots() { return supersededSnapshots.load(); }

bool SpeakInTurn(std::string text) {
  const bool queued = SpeechOutlet().try_put(std::move(text));
  DroppedSpeechLog().Record(queued ? common::Status::OK()
                                   : common::Status::Error("dropped, " + std::to_string(kQueueGameSpeechBacklog) +
                                                           " texts already wait"));
  return queued;
}

namespace {

boost::json::value QueueNow() {
  std::lock_guard queue(updateMutex);
  return common::ToJsonValue(QueuingGameplayList);
}

}  // namespace

void SendPointsGameWebData() {
  SendQueueGameSnapshot(QueueGameSnapshot::kPointsQueue,
                        common::EncodeJson(model::PointsGameWebData{kPointsQueueMsgType, QueueNow()}));
}

void SendWebData() { SendQueueGameSnapshot(QueueGameSnapshot::kBareQueue, boost::json::serialize(QueueNow())); }

bool Matches(const model::ControlMsgModel& record, const model::MqttMsgModel& msg) {
  return !record.Type.empty() && record.Type == msg.type && record.Key == msg.key;
}

bool IsLike(const model::MqttMsgModel& msg) { return msg.type == "like"; }

std::int64_t Frequency(const model::MqttMsgModel& msg) {
  return msg.RelayModels.empty() ? 0 : msg.RelayModels.front().Frequency;
}

std::int64_t AddPlays(std::int64_t have, std::int64_t per, std::int64_t times) {
  std::int64_t added = 0, sum = 0;
  if (per <= 0 || times <= 0) return have;
  if (__builtin_mul_overflow(per, times, &added) || __builtin_add_overflow(have, added, &sum))
    return std::numeric_limits<std::int64_t>::max();
  return sum;
}

std::string KeptName(const std::string& name) {
  if (name.size() <= kMaxKeptNameBytes) return name;
  std::size_t cut = kMaxKeptNameBytes;
  // Step back to the first byte of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

std::string KeptAvatar(const std::string& avatar) {
  return avatar.size() <= kMaxKeptAvatarBytes ? avatar : std::string();
}

bool NamesViewer(const model::MqttMsgModel& msg) { return !msg.oid.empty() && msg.oid.size() <= kMaxViewerKeyBytes; }

model::QueuingGameplayModel NewEntry(const model::MqttMsgModel& msg, const model::ControlMsgModel& record) {
  model::QueuingGameplayModel e;
  e.Nickname = KeptName(msg.Nickname);
  e.Avatar = KeptAvatar(msg.Avatar);
  e.Oid = msg.oid;
  e.IsJumping = record.IsJumping;
  e.ExcKey = record.ExcKey;
  return e;
}

void LogRecord(const std::string& what, const std::string& json) {
  common::LogLine(what + " " + ClipCommandForLog(json));
}

}  // namespace logic
