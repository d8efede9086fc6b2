// Process-wide state of the controller: the configuration, the shared clocks and counters, and
// the bounded queues between its tasks. Created before the start-up sequence and never torn down.
// Every task may use it; each entry says what guards it. The objects with destructors are made once
// and never destroyed, because tasks that never end still use them while the process exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/chan.h"
#include "common/clock.h"
#include "common/concurrent_map.h"
#include "controller/model/overlay_model.h"
#include "controller/model/setting_model.h"
#include "controller/model/slot_machine_model.h"

namespace logic {
class RotatingLogger;
}  // namespace logic

namespace app {

// The configuration record behind SettingModel. Only SettingLoad (and tests that stand in for
// it) write through it, on the main task before any service task starts.
model::SettingModel& MutableSettingModel();
// The configuration, read-only for every task once SettingLoad has filled it.
inline const model::SettingModel& SettingModel = MutableSettingModel();
// Set (release) by SettingLoad once SettingModel is complete; tasks that may run during the load,
// such as the diagnostics pages, read SettingModel only after seeing it set (acquire).
inline std::atomic<bool> SettingLoaded{false};

// Shared points in time, each replaced whole (atomic).
inline std::atomic<common::Clock::time_point> KeyTime{common::Clock::now()};
inline std::atomic<common::Clock::time_point> slotMachineExecutionTime{common::Clock::now()};
inline std::atomic<common::Clock::time_point> CurOpTime{common::Clock::now()};

// Shared counters (atomic).
inline std::atomic<std::int64_t> ExecutionIndex{0};
inline std::atomic<std::int64_t> ExecutionCount{0};
inline std::atomic<std::int64_t> JGDJStatus{0};
inline std::atomic<std::int64_t> PressurizedEggPressDownEndTime{0};  // milliseconds
inline std::atomic<std::int64_t> FeedbackCount{0};
// The running crowdfunding count; SettingLoad starts it at CrowdfundingGoal.CurrCout.
inline std::atomic<std::int64_t> CrowdfundingCount{0};

// Strength votes of the pinball viewers and the word game's used words (concurrent maps).
inline auto& PinBallVotes = *new common::ConcurrentMap<std::string, std::int64_t>();
inline auto& wordMap = *new common::ConcurrentMap<std::string, bool>();

// Depth and capacity of a queue, for the diagnostics page.
struct QueueGauge {
  std::string name;
  std::size_t depth;
  std::size_t capacity;
};
std::vector<QueueGauge> QueueGauges();
// Adds gauges to the diagnostics page; any task, typically once where a queue is made.
void AddGaugeSource(std::function<std::vector<QueueGauge>()> source);

// A process-wide queue, made once, never destroyed, and shown on the diagnostics page by `name`.
template <class T>
common::Chan<T>& NamedQueue(const char* name, std::size_t capacity) {
  auto* chan = new common::Chan<T>(capacity);
  AddGaugeSource([name, chan] { return std::vector<QueueGauge>{{name, chan->size(), chan->capacity()}}; });
  return *chan;
}

// The process-wide queues. A full queue makes its sender wait until the consumer takes an entry.
inline constexpr std::size_t kOverlayQueueCapacity = 100;
inline constexpr std::size_t kKeyQueueCapacity = 100;
inline constexpr std::size_t kMqttQueueCapacity = 100;
inline constexpr std::size_t kLaserQueueCapacity = 500;
inline constexpr std::size_t kPrintQueueCapacity = 100;
inline constexpr std::size_t kSlotMachineQueueCapacity = 100;
inline constexpr std::size_t kBallQueueCapacity = 600;
inline constexpr std::size_t kEffectSoundQueueCapacity = 100;

inline auto& Chanwebsokemsg = NamedQueue<std::string>("Chanwebsokemsg", kOverlayQueueCapacity);  // JSON texts for the overlays
inline auto& ChanExcKey = NamedQueue<std::string>("ChanExcKey", kKeyQueueCapacity);              // keys of the steel-ball game
inline auto& messageChan = NamedQueue<std::string>("messageChan", kMqttQueueCapacity);           // received MQTT payloads
inline auto& chanJGFSKey = NamedQueue<std::string>("chanJGFSKey", kLaserQueueCapacity);          // laser fire keys
inline auto& chanJGDJKey = NamedQueue<std::string>("chanJGDJKey", kLaserQueueCapacity);          // laser level keys
inline auto& chanPrintMsgs = NamedQueue<model::PointsGameWebData>("chanPrintMsgs", kPrintQueueCapacity);
inline auto& chanOpenSlotMachine = NamedQueue<model::SlotMachineModel>("chanOpenSlotMachine", kSlotMachineQueueCapacity);
inline auto& chanPerSlotMachineKey = NamedQueue<std::string>("chanPerSlotMachineKey", kSlotMachineQueueCapacity);
inline auto& chanAddBalls = NamedQueue<std::int64_t>("chanAddBalls", kBallQueueCapacity);         // balls to feed the pinball machine
inline auto& ChanYinXiao = NamedQueue<std::string>("ChanYinXiao", kEffectSoundQueueCapacity);     // effect sound file names

// The rotating event log of the game handlers ("Log/Factory", "app", 30 s); set by InitProcess
// before any task starts, then only its own lock guards it.
inline logic::RotatingLogger* Logger = nullptr;

// Process start, for the diagnostics page (written once at start-up).
inline const common::Clock::time_point StartTime = common::Clock::now();

}  // namespace app
