#include "controller/logic/serial.h"

#include <algorithm>
#include <string>

#include "common/console.h"
#include "controller/app/state.h"
#include "controller/logic/serial_input_states.h"
#include "controller/logic/serial_listen.h"

namespace logic {

namespace {

template <class K, class V>
void Clear(common::ConcurrentMap<K, V>& table) {
  std::vector<K> keys;
  table.for_each([&](const K& key, const V&) { keys.push_back(key); });
  for (const K& key : keys) table.erase(key);
}

// The tables describe one configuration: whatever an earlier build left goes first.
void ClearSerialTables() {
  Clear(SerialsMaps);
  Clear(mapRelaySingelCodeBySerialIndex);
  Clear(mapSerialIntervalTime);
  Clear(mapSerialRelayDownDatas);
  Clear(mapKeySerialLotteryLight);
  Clear(mapSerialRelayMsg);
  Clear(mapKeySerialRelayMsgs);
  Clear(mapKeySerialtageMsgs);
  Clear(mapKeySerialModbusMsgs);
  Clear(mapSerialRelayMsgs);
  Clear(mapSerialVoltageMsgs);
  Clear(mapSerialModbusMsgs);
  Clear(SerialInputStates);
}

void OpenAtStartup(std::int64_t i, const model::SerialSettingModel& entry) {
  std::shared_ptr<platform::SerialPort> port;
  common::Status opened = OpenConfiguredPort(entry, port);
  if (!opened.ok()) {
    common::Print("串口【" + entry.SerialDesc + "】配置失败");
    common::LogLine("[串口 " + std::to_string(i) + "] " + opened.message());
    return;
  }
  SerialsMaps.set(i, port);
  StartSerialListener(i, port, entry);
  common::Print("串口【" + entry.SerialDesc + "】配置成功");
}

template <class K, class Q>
app::QueueGauge FullestOf(const std::string& table, const common::ConcurrentMap<K, std::shared_ptr<Q>>& map) {
  std::size_t fullest = 0, count = 0, capacity = 0;
  map.for_each([&](const K&, const std::shared_ptr<Q>& q) {
    fullest = std::max(fullest, q->size());
    capacity = q->capacity();
    ++count;
  });
  return {table + ", fullest of " + std::to_string(count) + " queues", fullest, capacity};
}

// One line per port's frame queue (the queue that fills in practice), one per dispatch table.
std::vector<app::QueueGauge> SerialGauges() {
  std::vector<app::QueueGauge> gauges;
  std::vector<std::pair<std::int64_t, std::shared_ptr<FrameQueue>>> frames;
  mapRelaySingelCodeBySerialIndex.for_each([&](std::int64_t i, const auto& q) { frames.emplace_back(i, q); });
  std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [i, q] : frames) gauges.push_back({"serial " + std::to_string(i) + " frames", q->size(), q->capacity()});
  gauges.push_back(FullestOf("mapSerialRelayMsg", mapSerialRelayMsg));
  gauges.push_back(FullestOf("mapKeySerialRelayMsgs", mapKeySerialRelayMsgs));
  gauges.push_back(FullestOf("mapKeySerialtageMsgs", mapKeySerialtageMsgs));
  gauges.push_back(FullestOf("mapKeySerialModbusMsgs", mapKeySerialModbusMsgs));
  gauges.push_back(FullestOf("mapSerialRelayMsgs", mapSerialRelayMsgs));
  gauges.push_back(FullestOf("mapSerialVoltageMsgs", mapSerialVoltageMsgs));
  gauges.push_back(FullestOf("mapSerialModbusMsgs", mapSerialModbusMsgs));
  gauges.push_back(FullestOf("mapSerialRelayDownDatas", mapSerialRelayDownDatas));
  gauges.push_back(FullestOf("mapKeySerialLotteryLight", mapKeySerialLotteryLight));
  return gauges;
}

}  // namespace

void LoadSerial() {
  ClearSerialTables();
  MoniterReadSerialData();
  const DeviceActions actions = DeviceActions::Real();
  const auto& settings = app::SettingModel.SerialSettings;
  for (std::size_t n = 0; n < settings.size(); ++n) {
    const auto i = static_cast<std::int64_t>(n);
    const model::SerialSettingModel& entry = settings[n];
    if (entry.SerialType == 4) StartLEDCountdownTasks(i);
    if (!entry.SerialPortNumber.empty()) OpenAtStartup(i, entry);
    StartSerialWriter(i, SerialInterval(entry));
    CreateDispatchQueues(i, entry, actions);
  }
  static const bool gauges_added = (app::AddGaugeSource(SerialGauges), true);
  (void)gauges_added;
}

}  // namespace logic
