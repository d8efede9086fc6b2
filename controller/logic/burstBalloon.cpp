#include "controller/logic/burstBalloon.h"

#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/key_chain.h"
#include "controller/logic/relay_frames.h"
#include "controller/logic/relay_timing.h"
#include "controller/logic/serial_dispatch.h"
#include "controller/logic/serial_input_states.h"
#include "controller/logic/serial_led.h"

namespace logic {

namespace {

std::mutex key_runner_mu;
RelayKeyRunner& key_runner = *new RelayKeyRunner();  // guarded by key_runner_mu; empty: EventExecution

void RunRelayKey(const std::string& key) {
  RelayKeyRunner runner;
  {
    std::lock_guard<std::mutex> lock(key_runner_mu);
    runner = key_runner;
  }
  if (runner) {
    runner(key, 0);
  } else {
    EventExecution(key, 0);
  }
}

std::string RelayName(const model::RelayModel& relay) {
  return std::to_string(relay.ModbusSubNo) + "-" + std::to_string(relay.RelayNumber);
}

// "[0 1 0 0 0 0 0 0]"
std::string StatesText(const ModuleInputStates& row) {
  std::string text = "[";
  for (std::size_t n = 0; n < row.inputs.size(); ++n) {
    if (n > 0) text.push_back(' ');
    text.append(std::to_string(row.inputs[n].load()));
  }
  text.push_back(']');
  return text;
}

// Executes ExecutionKey, ExecutionKeyCount times in tasks of their own, for every input module
// of the port on the relay's board whose input on the relay's channel shows the condition state.
void RunConditionKeys(std::int64_t index, const model::RelayModel& relay) {
  if (relay.ExecutionKey.empty()) return;
  // Only channels 0 to 7 have an input; a negative channel names none (and must not index).
  if (relay.RelayNumber < 0 || relay.RelayNumber >= static_cast<std::int64_t>(kInputsPerModule)) return;
  const auto& ports = app::SettingModel.SerialSettings;
  if (index < 0 || static_cast<std::size_t>(index) >= ports.size()) return;
  std::optional<std::shared_ptr<PortInputStates>> rows = SerialInputStates.get(index);
  if (!rows) return;
  const auto& signals = ports[static_cast<std::size_t>(index)].SlotMachineSignals;
  // The keys continue the chain of the execution that queued this relay (one chain for all of
  // them), so a condition key that leads back to its own relay is refused in time.
  const auto chain = relay.followUpChain ? relay.followUpChain : KeyChainTokenOrRoot();
  for (std::size_t m = 0; m < signals.size() && m < (*rows)->size(); ++m) {
    const ModuleInputStates& row = (**rows)[m];
    if (signals[m].ModbusSubNo != relay.ModbusSubNo) continue;
    if (row.inputs[static_cast<std::size_t>(relay.RelayNumber)].load() != relay.ExecutionConditionState) continue;
    for (std::int64_t k = 0; k < relay.ExecutionKeyCount; ++k) {
      SpawnFollowUpFrom(chain, [key = relay.ExecutionKey] { RunRelayKey(key); }, relay.WaitDuration > 0);
      common::Print("状太 " + StatesText(row));
    }
  }
}

// The three sub-sequences, each in a task of its own, side by side with the main action.
void StartSubSequences(std::int64_t index, const model::RelayModel& relay) {
  for (const auto* list : {&relay.SubRelayModels_01, &relay.SubRelayModels_02, &relay.SubRelayModels_03}) {
    if (list->empty()) continue;
    common::spawn([index, list = *list] {
      for (const model::RelayModel& sub : list) OpenRelay2(index, sub);
    });
  }
}

void AnnounceTag(const model::RelayModel& relay) {
  if (relay.WebSoketData.DataTag.empty()) return;
  app::Chanwebsokemsg.put(common::EncodeJson(model::WebSoketDataModel{relay.WebSoketData.DataTag, 1, 0}));
}

// The LED side effect of repetition `j`.
void ShowOnLed(const model::RelayModel& relay, std::int64_t j) {
  const model::LEDDisplayModel& led = relay.LEDDisplay;
  switch (led.LEDDisplayType) {
    case 1: Serial_LEDDisplayData(led.SerialIndex, j, led.ModbusNo, led.IsWebSoket); break;
    case 2:
      // Adding seconds to a countdown never blocks, so it needs no task of its own.
      if (relay.TimeType == 0) Serial_LEDCountdownInSeconds(led.SerialIndex, relay.Duration, led.ModbusNo);
      break;
    case 5:
    case 6: Serial_LEDCumulativeNumber(led.SerialIndex, -1, 1, led.IsWebSoket); break;
    default: break;
  }
}

void Post(std::int64_t index, const SerialFrame& frame) {
  if (!frame.empty()) PostSerialFrame(index, frame);
}

// The off frame of a relay whose CloseDuration is -1 goes out only when no further action for
// the same relay waits on its queue: that action follows at once and keeps the relay on.
bool OwnQueueLetsOff(std::int64_t index, const model::RelayModel& relay) {
  auto queue = mapSerialRelayMsg.get(RelayQueueKey(index, relay.RelayNumber, relay.ModbusSubNo));
  if (!queue) return true;
  const std::size_t waiting = (*queue)->size();
  if (relay.RelayType == 2) common::Print("队列长度 " + std::to_string(waiting));
  return waiting == 0;
}

// One on/off cycle of a relay that has frames.
void RunCycle(std::int64_t index, const model::RelayModel& relay, const RelayFrames& frames) {
  Post(index, frames.on.bytes);
  RelayWait(relay.TimeType, relay.Duration);
  if (relay.CloseDuration > 0) {
    Post(index, frames.off.bytes);
    RelayWait(relay.TimeType, relay.CloseDuration);
  } else if (relay.CloseDuration == -1 && !frames.allChannels) {
    if (OwnQueueLetsOff(index, relay)) Post(index, frames.off.bytes);
  }
}

// The Frequency repetitions. False when a raw relay lacks one of its frames: then the whole
// action ends there, after the first repetition's tag and LED side effect.
bool RunRepetitions(std::int64_t index, const model::RelayModel& relay) {
  const RelayFrames frames = BuildRelayFrames(relay);
  if (!frames.ok()) common::LogLine("[继电器] " + RelayName(relay) + " frame not sent: " + frames.fault());
  const bool rawIncomplete = relay.RelayType == 2 && (relay.DurationHex.empty() || relay.CloseDurationHex.empty());
  const std::int64_t times = relay.Frequency <= 0 ? 1 : relay.Frequency;
  for (std::int64_t j = 1; j <= times; ++j) {
    AnnounceTag(relay);
    ShowOnLed(relay, j);
    if (rawIncomplete) return false;
    if (!frames.none && frames.ok()) RunCycle(index, relay, frames);
  }
  return true;
}

std::int64_t SaturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// Adds `ms` to the accumulator in one atomic step; returns the values before and after.
std::pair<std::int64_t, std::int64_t> AddPressDown(std::int64_t ms) {
  std::int64_t before = app::PressurizedEggPressDownEndTime.load();
  std::int64_t after = 0;
  do {
    if (__builtin_add_overflow(before, ms, &after)) {
      after = ms > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
  } while (!app::PressurizedEggPressDownEndTime.compare_exchange_weak(before, after));
  return {before, after};
}

// The reset keys, one after the other in a task of their own: run on a dispatch queue's task,
// they could post to that very queue and wait on it for ever once it is full.
void RunPressDownReset() {
  const model::PressurizedEggModel& egg = app::SettingModel.PressurizedEggSetting;
  if (egg.ResetWaitingTime != 0) SleepRelayWait(ClampedRelayWait(egg.ResetWaitingTime));
  RunRelayKey(egg.ResetKey);
  RunRelayKey(egg.LoadingMaterialsKey);  // clears the accumulator
  RunRelayKey(egg.CompactionKey);
}

// Adds the relay's on-time when it drives the press; the action whose addition reaches
// PressDownEndTime fires the reset, once.
void AccumulatePressDown(const model::RelayModel& relay) {
  const model::PressurizedEggModel& egg = app::SettingModel.PressurizedEggSetting;
  if (egg.IsOpend != 1) return;
  std::int64_t added = 0;
  if (relay.RelayNumber == egg.PressDownRelayNumber) {
    added = SaturatingMul(RelayWaitTime(relay.TimeType, relay.Duration).count(), relay.Frequency);
  }
  const auto [before, after] = AddPressDown(added);
  common::Print("下压时间累计 " + std::to_string(after));
  if (before < egg.PressDownEndTime && after >= egg.PressDownEndTime) common::spawn(RunPressDownReset);
}

}  // namespace

void SetRelayKeyRunner(RelayKeyRunner runner) {
  std::lock_guard<std::mutex> lock(key_runner_mu);
  key_runner = std::move(runner);
}

void OpenRelay2(std::int64_t index, const model::RelayModel& relay) {
  if (relay.WaitDuration != 0) SleepRelayWait(WaitDurationTime(relay.TimeType, relay.WaitDuration));
  RunConditionKeys(index, relay);
  common::LogLine("[继电器] " + RelayName(relay) + " " + relay.RelayDesc + " 动作 \n");
  StartSubSequences(index, relay);
  if (!RunRepetitions(index, relay)) return;
  const model::LEDDisplayModel& led = relay.LEDDisplay;
  if (led.LEDDisplayType == 1 || led.LEDDisplayType == 2) Serial_LEDDisplayData(led.SerialIndex, 0, led.ModbusNo, led.IsWebSoket);
  AccumulatePressDown(relay);
}

}  // namespace logic
