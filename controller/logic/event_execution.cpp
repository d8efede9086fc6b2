#include "controller/logic/event_execution.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/clock.h"
#include "common/console.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/PS.h"
#include "controller/logic/key_chain.h"
#include "controller/logic/key_index.h"
#include "controller/logic/key_selection.h"
#include "controller/logic/linkage_interpreter.h"
#include "controller/logic/serial_dispatch.h"
#include "controller/logic/serial_led.h"
#include "controller/logic/tcp_service.h"
#include "controller/logic/udp_clients.h"

namespace logic {

namespace {

constexpr std::int64_t kLaserDeviceType = 4;

// Runs `fn` in a task of its own; when the pool refuses (and logs it), runs it here instead.
template <class Fn>
void StartTask(Fn fn) {
  if (!common::spawn(fn)) fn();
}

template <class Queue, class Key, class Value>
void PostTo(common::ConcurrentMap<Key, std::shared_ptr<Queue>>& table, const Key& key, Value value) {
  if (auto queue = table.get(key)) (*queue)->put(std::move(value));
}

// The laser rig takes keys "1" (fire) and "2" (level) and nothing else.
void ExecuteOnLaserRig(const std::string& code) {
  if (code == "1") app::chanJGFSKey.put("1");
  if (code == "2") app::chanJGDJKey.put("2");
}

// Before a repetition of a slot machine key: its train music, and the caller waits its time.
void PlayTrainMusic(std::int64_t executionCount) {
  const auto* music = TrainMusicFor(executionCount, app::SettingModel.SlotMachineTrainMusics);
  if (!music) return;
  StartTask([file = music->Music] { Sound(file, 0); });
  common::Clock::sleep_for(TrainMusicPause(*music));
}

void ResetPressDown(const std::string& code) {
  const auto& egg = app::SettingModel.PressurizedEggSetting;
  if (egg.IsOpend == 1 && code == egg.LoadingMaterialsKey) app::PressurizedEggPressDownEndTime = 0;
}

void PostLotteryLight(std::int64_t i, const std::string& code, const model::KeyBoardLinkageModel& first) {
  if (first.LotteryLightLinkage.LightCount == 0) return;
  PostTo(mapKeySerialLotteryLight, KeyQueueKey(i, code), first.LotteryLightLinkage);
}

// Fixed relay grid: each relay, after its overlay tag, on its own relay queue.
void PostGridRelays(std::int64_t i, const model::SerialSettingModel& entry, LinkagePositions matches) {
  const auto chain = KeyChainToken();
  for (const auto& relay : SelectRelays(entry, matches)) {
    if (!relay.WebSoketData.DataTag.empty()) PostOverlayTag(relay.WebSoketData.DataTag, relay.Frequency);
    model::RelayModel posted = relay;
    posted.followUpChain = chain;
    PostTo(mapSerialRelayMsg, RelayQueueKey(i, relay.RelayNumber, relay.ModbusSubNo), std::move(posted));
  }
}

// Relays one by one: feedback pulses to expect, the key's voltage and Modbus lists, then the
// linkage interpreter in this task.
void ExecuteSeparately(std::int64_t i, const model::SerialSettingModel& entry, LinkagePositions matches,
                       const std::string& code, std::int64_t executionCount) {
  for (std::uint32_t p : matches) {
    const auto& feedback = entry.KeyBoardLinkages[p].FeedbackSignalCount;
    if (feedback.FeedbackCount <= 0) continue;
    const std::int64_t total = app::FeedbackCount.fetch_add(feedback.FeedbackCount) + feedback.FeedbackCount;
    const auto& led = feedback.LEDDisplay;
    Serial_LEDDisplayData(led.SerialIndex, total, led.ModbusNo, led.IsWebSoket);
  }
  auto voltages = SelectVoltages(entry, matches);
  if (!voltages.empty()) PostTo(mapKeySerialtageMsgs, KeyQueueKey(i, code), std::vector(voltages.begin(), voltages.end()));
  auto modbus = SelectModbus(entry, matches);
  if (!modbus.empty()) PostTo(mapKeySerialModbusMsgs, KeyQueueKey(i, code), std::vector(modbus.begin(), modbus.end()));
  GetKeyBoradLinkage_1(i, code, executionCount, entry);
}

// A negative Frequency would count an LED display backwards: such a relay is left out.
bool CountsForward(std::int64_t i, const model::RelayModel& relay) {
  if (relay.Frequency >= 0) return true;
  common::LogLine("[LED 计数] port " + std::to_string(i) + " relay " + relay.RelayDesc + ": Frequency " +
                  std::to_string(relay.Frequency) + " below 0, not counted");
  return false;
}

// Relays together: the whole list on the port's queue, then cumulative LED numbers; the
// voltage and Modbus lists on theirs.
void ExecuteTogether(std::int64_t i, const model::SerialSettingModel& entry, LinkagePositions matches) {
  auto relays = SelectRelays(entry, matches);
  auto relayQueue = relays.empty() ? std::nullopt : mapSerialRelayMsgs.get(i);
  if (relayQueue) {
    std::vector<model::RelayModel> posted(relays.begin(), relays.end());
    const auto chain = KeyChainToken();
    for (auto& relay : posted) relay.followUpChain = chain;
    (*relayQueue)->put(std::move(posted));
    for (const auto& relay : relays) {
      if (relay.LEDDisplay.LEDDisplayType != 6 || !CountsForward(i, relay)) continue;
      StartTask([led = relay.LEDDisplay, frequency = relay.Frequency] {
        Serial_LEDCumulativeNumber(led.SerialIndex, frequency, led.ModbusNo, led.IsWebSoket);
      });
    }
  }
  auto voltages = SelectVoltages(entry, matches);
  if (!voltages.empty()) PostTo(mapSerialVoltageMsgs, i, std::vector(voltages.begin(), voltages.end()));
  auto modbus = SelectModbus(entry, matches);
  if (!modbus.empty()) PostTo(mapSerialModbusMsgs, i, std::vector(modbus.begin(), modbus.end()));
}

// LED port: each relay's Frequency onto the counter of its display; the countdown shows it.
void CountOnLEDs(std::int64_t i, const model::SerialSettingModel& entry, LinkagePositions matches) {
  for (const auto& relay : SelectRelays(entry, matches)) {
    if (CountsForward(i, relay)) AddLEDCounter(LEDCounterKey(i, relay.ModbusSubNo), relay.Frequency);
  }
}

// The index was built from this configuration, so its positions are always in range; a test
// that swapped the configuration without ResetKeyIndex gets nothing rather than a stray read.
template <class Entry>
bool Indexes(const std::vector<Entry>& entries, std::int64_t at, LinkagePositions positions) {
  if (at < 0 || static_cast<std::size_t>(at) >= entries.size()) return false;
  return positions.empty() || positions.back() < entries[static_cast<std::size_t>(at)].KeyBoardLinkages.size();
}

void ExecuteOnPort(std::int64_t i, const model::SerialSettingModel& entry, LinkagePositions matches,
                   const std::string& code, std::int64_t executionCount) {
  KeyWebsoketData(entry, matches);
  DelKeyExc(i, entry, matches);
  if (!matches.empty()) PostLotteryLight(i, code, entry.KeyBoardLinkages[matches.front()]);
  switch (entry.SerialType) {
    case 0: PostGridRelays(i, entry, matches); break;
    case 1: ExecuteSeparately(i, entry, matches, code, executionCount); break;
    case 2: ExecuteTogether(i, entry, matches); break;
    case 4: CountOnLEDs(i, entry, matches); break;
    default: break;
  }
  if (matches.empty()) return;
  const auto& downDatas = entry.KeyBoardLinkages[matches.front()].DownDatas;
  if (!downDatas.empty()) PostTo(mapSerialRelayDownDatas, i, downDatas);
}

void PostToEndpoints(const std::vector<EndpointMatch>& matches, const std::vector<model::ClientSettingModel>& endpoints,
                     common::ConcurrentMap<std::int64_t, std::shared_ptr<EndpointQueue>>& queues) {
  for (const auto& m : matches) {
    if (!Indexes(endpoints, m.endpoint, std::span(&m.position, 1))) continue;
    const auto& downDatas = endpoints[static_cast<std::size_t>(m.endpoint)].KeyBoardLinkages[m.position].DownDatas;
    if (!downDatas.empty()) PostTo(queues, m.endpoint, downDatas);
  }
}

}  // namespace

const model::SlotMachineTrainMusicModel* TrainMusicFor(std::int64_t executionCount,
                                                       const std::vector<model::SlotMachineTrainMusicModel>& musics) {
  const auto n = static_cast<std::int64_t>(musics.size());
  if (executionCount <= 0 || n == 0) return nullptr;
  return executionCount + 1 < n ? &musics[static_cast<std::size_t>(executionCount - 1)] : &musics.back();
}

std::chrono::seconds TrainMusicPause(const model::SlotMachineTrainMusicModel& music) {
  return std::chrono::seconds(std::clamp<std::int64_t>(music.MusicPlayTime, 0, std::chrono::seconds(kMaxTrainMusicPause).count()));
}

void EventExecution(const std::string& code, std::int64_t executionCount) {
  const auto& setting = app::SettingModel;
  if (!KeyChainAllows(code)) return;  // a follow-up chain that leads back to itself
  if (setting.DeviceType == kLaserDeviceType) return ExecuteOnLaserRig(code);
  PlayTrainMusic(executionCount);
  ResetPressDown(code);
  const KeyMatches& matches = CurrentKeyIndex().Find(code);
  for (const auto& port : matches.ports) {
    if (!Indexes(setting.SerialSettings, port.port, port.positions)) continue;
    const auto& entry = setting.SerialSettings[static_cast<std::size_t>(port.port)];
    ExecuteOnPort(port.port, entry, port.positions, code, executionCount);
  }
  PostToEndpoints(matches.udp, setting.UDPClients, MapUDPDownMsg);
  PostToEndpoints(matches.tcp, setting.TCPServices, MapTCPSerciceDownMsg);
}

}  // namespace logic
