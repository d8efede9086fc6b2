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
#include "controller/logic/Log.h"
#include "controller/model/overlay_model.h"
#include "controller/model/setting_model.h"
#include "controller/model/slot_machine_model.h"

namespace app {

// Written only by SettingLoad before any service task starts; read-only afterwards (the
// crowdfunding count inside is changed with std::atomic_ref by the key execution engine).
inline model::SettingModel& SettingModel = *new model::SettingModel();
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

// Strength votes of the pinball viewers and the word game's used words (concurrent maps).
inline auto& PinBallVotes = *new common::ConcurrentMap<std::string, std::int64_t>();
inline auto& wordMap = *new common::ConcurrentMap<std::string, bool>();

// Queue capacities. A full queue makes its sender wait until the consumer takes an entry.
inline constexpr std::size_t kOverlayQueueCapacity = 100;
inline constexpr std::size_t kKeyQueueCapacity = 100;
inline constexpr std::size_t kMqttQueueCapacity = 100;
inline constexpr std::size_t kLaserQueueCapacity = 500;
inline constexpr std::size_t kPrintQueueCapacity = 100;
inline constexpr std::size_t kSlotMachineQueueCapacity = 100;
inline constexpr std::size_t kBallQueueCapacity = 600;
inline constexpr std::size_t kEffectSoundQueueCapacity = 100;

inline auto& Chanwebsokemsg = *new common::Chan<std::string>(kOverlayQueueCapacity);  // JSON texts for the overlays
inline auto& ChanExcKey = *new common::Chan<std::string>(kKeyQueueCapacity);          // keys of the steel-ball game
inline auto& messageChan = *new common::Chan<std::string>(kMqttQueueCapacity);        // received MQTT payloads
inline auto& chanJGFSKey = *new common::Chan<std::string>(kLaserQueueCapacity);       // laser fire keys
inline auto& chanJGDJKey = *new common::Chan<std::string>(kLaserQueueCapacity);       // laser level keys
inline auto& chanPrintMsgs = *new common::Chan<model::PointsGameWebData>(kPrintQueueCapacity);
inline auto& chanOpenSlotMachine = *new common::Chan<model::SlotMachineModel>(kSlotMachineQueueCapacity);
inline auto& chanPerSlotMachineKey = *new common::Chan<std::string>(kSlotMachineQueueCapacity);
inline auto& chanAddBalls = *new common::Chan<std::int64_t>(kBallQueueCapacity);      // balls to feed the pinball machine
inline auto& ChanYinXiao = *new common::Chan<std::string>(kEffectSoundQueueCapacity); // effect sound file names

// The rotating event log of the game handlers ("Log/Factory", "app", 30 s); set by InitProcess
// before any task starts, then only its own lock guards it.
inline RotatingLogger* Logger = nullptr;

// Process start, for the diagnostics page (written once at start-up).
inline const common::Clock::time_point StartTime = common::Clock::now();

// Depth and capacity of every process-wide queue, for the diagnostics page.
struct QueueGauge {
  std::string name;
  std::size_t depth;
  std::size_t capacity;
};
std::vector<QueueGauge> QueueGauges();
// Subsystems with queues of their own (per port, per connection) add them here once at start-up.
void AddGaugeSource(std::function<std::vector<QueueGauge>()> source);

}  // namespace app
