#include "controller/logic/linkage_interpreter.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/PS.h"
#include "controller/logic/RollingCounter.h"
#include "controller/logic/burstBalloon.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/key_chain.h"
#include "controller/logic/relay_cascade.h"
#include "controller/logic/select_color.h"
#include "controller/logic/serial_dispatch.h"
#include "controller/logic/serial_led.h"
#include "controller/logic/slot_machine.h"
#include "controller/logic/sysspeak.h"
#include "controller/model/weighted_choice.h"

namespace logic {

common::ConcurrentMap<std::string, std::int64_t> MapMaxCountKey;

namespace {

using model::KeyBoardLinkageModel;
using model::RelayModel;

// Key music plays only when this long has passed since the last interpretation ended.
constexpr std::chrono::milliseconds kKeyMusicGap{200};
// The longest pause key music may hold the executing task; longer settings are typing errors.
constexpr std::int64_t kMaxKeyMusicPauseSeconds = 600;

// What the interpretation of one linkage tells the loop over the linkages.
enum class Next { kGoOn, kStop };

std::mt19937_64 FreshRandom() {
  static std::atomic<std::uint64_t> sequence{0};
  const auto ticks = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  return std::mt19937_64(static_cast<std::uint64_t>(ticks) ^ (sequence.fetch_add(1) * 0x9E3779B97F4A7C15ull));
}

// Starts `fn` as a task of the running key chain's follow-ups; a refused task was logged.
void StartFollowUp(std::function<void()> fn) { SpawnFollowUp(std::move(fn)); }

void StartKey(const std::string& key, std::int64_t executionCount = 0) {
  StartFollowUp([key, executionCount] { ExecuteFollowUpKey(key, executionCount); });
}

void PlayKeyMusicAndSpeech(const KeyBoardLinkageModel& linkage) {
  const bool gapPassed = common::Clock::now() - app::KeyTime.load() >= kKeyMusicGap;
  if (gapPassed && !linkage.KeyMusic.empty() && !IsExcSlotMachineRelays()) {
    common::Print("播放按键音频");
    common::spawn([music = linkage.KeyMusic] { Sound(music, 0); });
    const auto pause = std::clamp<std::int64_t>(linkage.KeyPayMusicTime, 0, kMaxKeyMusicPauseSeconds);
    if (pause > 0) common::Clock::sleep_for(std::chrono::seconds(pause));
  }
  if (const auto* music = model::WeightedChoice(linkage.KeyMusics); music && !music->Music.empty())
    common::spawn([file = music->Music] { PlaySound(file); });
  if (const auto* speak = model::WeightedChoice(linkage.KeySpeaks); speak && !speak->Speak.empty())
    common::spawn([text = speak->Speak] { KOSpeak(text); });
}

// Puts `relay` on its own single-relay queue of port `index`; false when the port has none.
bool PostToRelayQueue(std::int64_t index, const RelayModel& relay) {
  auto queue = mapSerialRelayMsg.get(RelayQueueKey(index, relay.RelayNumber, relay.ModbusSubNo));
  if (!queue) return false;
  if (relay.RelayType == -1) return true;
  model::RelayModel posted = relay;
  posted.followUpChain = KeyChainToken();
  (*queue)->put(std::move(posted));
  return true;
}

void StartLEDSideEffect(const RelayModel& relay) {
  const auto& led = relay.LEDDisplay;
  if (led.LEDDisplayType == 3 && relay.TimeType == 0) {
    common::spawn([led, seconds = relay.Duration] { Serial_LEDCountdownInSeconds(led.SerialIndex, seconds, led.ModbusNo); });
  } else if (led.LEDDisplayType == 4 || led.LEDDisplayType == 6) {
    common::spawn([led, count = relay.Frequency] {
      Serial_LEDCumulativeNumber(led.SerialIndex, count, led.ModbusNo, led.IsWebSoket);
    });
  }
}

std::int64_t SaturatingDouble(std::int64_t v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v > kMax / 2) return kMax;
  if (v < kMin / 2) return kMin;
  return v * 2;
}

}  // namespace

void DoubleCrowdfundingCount() {
  const auto& goal = app::SettingModel.CrowdfundingGoal;
  std::int64_t current = app::CrowdfundingCount.load();
  bool reached = false;
  // One compare-and-swap for the double, the compare and the reset: of several executions at
  // once exactly one sees the goal reached.
  for (;;) {
    const std::int64_t doubled = SaturatingDouble(current);
    reached = doubled >= goal.MaxCount;
    if (app::CrowdfundingCount.compare_exchange_weak(current, reached ? 0 : doubled)) break;
  }
  if (!reached) return;
  StartKey(goal.ExecutionKey);
  StartKey(goal.ZeroClearKey);
}

namespace {

void RunParallelRelays(std::int64_t index, const KeyBoardLinkageModel& linkage) {
  for (const RelayModel& relay : linkage.RelayModels)
    if (PostToRelayQueue(index, relay)) StartLEDSideEffect(relay);
  if (linkage.SlotMachineType == 4)
    app::slotMachineExecutionTime.store(common::Clock::now() + std::chrono::seconds(linkage.SlotMachineStopTime));
  if (linkage.CrowdfundingGoalSubType == 1) DoubleCrowdfundingCount();
  if (linkage.CrowdfundingGoalSubType == 2) app::CrowdfundingCount.store(0);
}

Next RunRandomRelays(std::int64_t index, const std::string& key, std::size_t position,
                     const KeyBoardLinkageModel& linkage) {
  const auto& relays = linkage.RelayModels;
  if (relays.empty()) return Next::kGoOn;
  auto random = FreshRandom();
  const auto n = static_cast<std::int64_t>(relays.size());
  if (linkage.RandomExecutionType != 0 && linkage.RandomExecutionType != 1) {
    const auto start = std::uniform_int_distribution<std::int64_t>(0, n - 1)(random);
    StartFollowUp([index, start, count = linkage.RandomlySelectNumber, relays] {
      OpenSubRelaysByStartAndCount(index, start, count, relays);
    });
    return Next::kGoOn;
  }
  if (linkage.RandomlySelectNumber < 1) return Next::kStop;
  std::vector<RelayModel> chosen = relays;
  std::shuffle(chosen.begin(), chosen.end(), random);
  chosen.resize(static_cast<std::size_t>(std::min(linkage.RandomlySelectNumber, n)));
  const auto chain = KeyChainToken();
  for (RelayModel& relay : chosen) relay.followUpChain = chain;
  if (linkage.RandomExecutionType == 0) {
    if (auto queue = mapKeySerialRelayMsgs.get(PositionKeyQueueKey(index, position, key))) (*queue)->put(std::move(chosen));
    return Next::kGoOn;
  }
  for (const RelayModel& relay : chosen) PostToRelayQueue(index, relay);
  return Next::kGoOn;
}

model::SlotMachineModel SlotMachineJob(std::int64_t index, std::int64_t executionCount,
                                       const KeyBoardLinkageModel& linkage) {
  model::SlotMachineModel job;
  job.SlotMachineType = linkage.SlotMachineType;
  job.SerialIndex = index;
  job.Relays = linkage.SlotMachineRelays;
  job.SlotMachineWinningNumbers = linkage.SlotMachineWinningNumbers;
  job.SlotMachinePerRelays = linkage.SlotMachinePerRelays;
  job.SlotMachineWinningTime = linkage.SlotMachineWinningTime;
  job.SlotMachineWinningMusics = linkage.SlotMachineWinningMusics;
  job.SlotMachineKeys = linkage.SlotMachineWinningKeys;
  job.KeyMusic = linkage.KeyMusic;
  job.KeyPayMusicTime = linkage.KeyPayMusicTime;
  job.SlotMachiNemarqueeMusic = linkage.SlotMachiNemarqueeMusic;
  job.ExecutionCount = executionCount;
  return job;
}

void RunSlotMachine(std::int64_t index, const std::string& key, std::int64_t executionCount,
                    const KeyBoardLinkageModel& linkage) {
  switch (linkage.SlotMachineExecutionMethod) {
    case 1:
      common::Print("排队执行");
      app::chanOpenSlotMachine.put(SlotMachineJob(index, executionCount, linkage));
      return;
    case 0:
      StartFollowUp([job = SlotMachineJob(index, executionCount, linkage)] { OpenSlotMachineRelays(job); });
      return;
    case 2:
      // Override keys are taken only when a draw runs: a full queue must not hold the caller.
      if (!app::chanPerSlotMachineKey.try_put(key))
        common::LogLine("slot machine: override key \"" + key + "\" dropped, " +
                        std::to_string(app::kSlotMachineQueueCapacity) + " already wait for a draw");
      return;
    default:
      return;
  }
}

void RunKeySequence(const KeyBoardLinkageModel& linkage) {
  if (linkage.KeyS.empty()) return;
  const KeyChain chain = CurrentKeyChain();
  common::spawn([chain, keys = linkage.KeyS, wait = linkage.KeyWaitTime] {
    RunInKeyChain(chain, [&] {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const bool afterPause = wait > 0 && i > 0;
        SpawnFollowUp([key = keys[i]] { ExecuteFollowUpKey(key, 0); }, afterPause);
        if (wait > 0) common::Clock::sleep_for(std::chrono::milliseconds(wait));
      }
    });
  });
}

void RunBlindBox(const KeyBoardLinkageModel& linkage) {
  const auto* box = model::WeightedChoice(linkage.SlotMachineRelays);
  if (box == nullptr || box->Keys.empty()) return;
  for (const std::string& key : box->Keys) StartKey(key);
  common::spawn([text = box->SpeakMsg] { KOSpeak(text); });
}

void RaiseProgressTarget(std::int64_t by) {
  const auto limit = static_cast<std::int64_t>(app::SettingModel.RelayModels.size());
  std::int64_t current = app::ExecutionCount.load();
  std::int64_t next;
  do {
    next = (by > 0 && current > std::numeric_limits<std::int64_t>::max() - by) ? limit : std::min(current + by, limit);
  } while (!app::ExecutionCount.compare_exchange_weak(current, next));
}

Next RunMethod(std::int64_t index, const std::string& key, std::int64_t executionCount, std::size_t position,
               const KeyBoardLinkageModel& linkage) {
  const auto& relays = linkage.RelayModels;
  switch (linkage.ExecutionMethod) {
    case 0: RunParallelRelays(index, linkage); break;
    case 1: return RunRandomRelays(index, key, position, linkage);
    case 2:
      if (!relays.empty())
        StartFollowUp([index, relays] { for (const RelayModel& relay : relays) OpenRelay2(index, relay); });
      break;
    case 3:
      if (!relays.empty()) StartFollowUp([index, relays] { OpenSubRelays(index, relays); });
      break;
    case 4:
      StartFollowUp([index, count = linkage.ExecutionCount] {
        OpenOverallSituationRelays(index, count, app::SettingModel.RelayModels);
      });
      break;
    case 5:
      app::ExecutionIndex.store(0);
      app::ExecutionCount.store(0);
      break;
    case 6: RaiseProgressTarget(linkage.ExecutionCount); break;
    case 7: RunSlotMachine(index, key, executionCount, linkage); break;
    case 8: RunKeySequence(linkage); break;
    case 9: StartFollowUp([index, key] { SelectColor(index, key); }); break;
    case 10: RunBlindBox(linkage); break;
    default: break;
  }
  return Next::kGoOn;
}

void CountExecution(const KeyBoardLinkageModel& linkage) {
  bool fire = false;
  MapMaxCountKey.update(linkage.Key, [&](std::optional<std::int64_t>& count) {
    if (!count) {
      count = 1;
    } else if (*count + 1 < linkage.MaxCountCondition) {
      *count += 1;
    } else {
      fire = true;
      count = 0;
    }
  });
  if (fire) StartKey(linkage.MaxCountKey);
}

}  // namespace

void GetKeyBoradLinkage_1(std::int64_t index, const std::string& key, std::int64_t executionCount,
                          const model::SerialSettingModel& entry) {
  const auto& linkages = entry.KeyBoardLinkages;
  for (std::size_t position = 0; position < linkages.size(); ++position) {
    const KeyBoardLinkageModel& linkage = linkages[position];
    if (linkage.Key != key) continue;
    if (linkage.AbnormalTenMaxExcCount != 0 && !OverloadGuardAllows(key, linkage.AbnormalTenMaxExcCount)) return;
    if (linkage.ExecutionMethod != 7) PlayKeyMusicAndSpeech(linkage);
    if (RunMethod(index, key, executionCount, position, linkage) == Next::kStop) return;
    if (linkage.MaxCountCondition > 0) CountExecution(linkage);
  }
  app::KeyTime.store(common::Clock::now());
}

}  // namespace logic
