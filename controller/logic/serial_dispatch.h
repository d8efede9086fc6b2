// The dispatch queues of the serial ports: per port and per key, the queues that carry relay,
// voltage, Modbus, raw-data and lottery-light work from the key execution engine to the device
// actions. LoadSerial creates them on the main task; the key execution engine posts from any task.
// Work on one queue runs strictly in order; different queues run side by side. Each queue borrows
// a pool thread only while it has work, so the size of a configuration never parks threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/serial_queue.h"
#include "common/concurrent_map.h"
#include "controller/logic/serial_ports.h"
#include "controller/model/setting_model.h"

namespace logic {

// Every dispatch queue holds this many items. When one is full the poster waits for the queue's
// handler to take the next item: bursts of live events are held back, never dropped.
inline constexpr std::size_t kDispatchQueueCapacity = 3000;

using RelayQueue = common::SerialQueue<model::RelayModel>;
using RelayListQueue = common::SerialQueue<std::vector<model::RelayModel>>;
using VoltageListQueue = common::SerialQueue<std::vector<model::VoltageRegulationModel>>;
using ModbusListQueue = common::SerialQueue<std::vector<model::ModbusDataDownControlModel>>;
using DownDataQueue = common::SerialQueue<std::vector<model::DownDataModel>>;
using LotteryLightQueue = common::SerialQueue<model::LotteryLightLinkageModel>;

template <class Key, class Queue>
using QueueTable = common::ConcurrentMap<Key, std::shared_ptr<Queue>>;

// The tables. Keys by port index, or text keys built with the functions below. A key posted to
// that has no queue gets nothing.
inline auto& mapSerialRelayDownDatas = NeverDestroyed<QueueTable<std::int64_t, DownDataQueue>>();
inline auto& mapKeySerialLotteryLight = NeverDestroyed<QueueTable<std::string, LotteryLightQueue>>();  // <i>_<Key>
inline auto& mapSerialRelayMsg = NeverDestroyed<QueueTable<std::string, RelayQueue>>();  // <i>_<RelayNumber><ModbusSubNo>
inline auto& mapKeySerialRelayMsgs = NeverDestroyed<QueueTable<std::string, RelayListQueue>>();  // <i>_<position>_<Key>
inline auto& mapKeySerialtageMsgs = NeverDestroyed<QueueTable<std::string, VoltageListQueue>>();  // <i>_<Key>
inline auto& mapKeySerialModbusMsgs = NeverDestroyed<QueueTable<std::string, ModbusListQueue>>();  // <i>_<Key>
inline auto& mapSerialRelayMsgs = NeverDestroyed<QueueTable<std::int64_t, RelayListQueue>>();
inline auto& mapSerialVoltageMsgs = NeverDestroyed<QueueTable<std::int64_t, VoltageListQueue>>();
inline auto& mapSerialModbusMsgs = NeverDestroyed<QueueTable<std::int64_t, ModbusListQueue>>();

// Text keys, decimal numbers without leading zeros. The poster builds them with the same
// functions, so both sides agree. Relay 1 on board 12 and relay 11 on board 2 share "0_112".
std::string RelayQueueKey(std::int64_t index, std::int64_t relayNumber, std::int64_t modbusSubNo);
std::string KeyQueueKey(std::int64_t index, std::string_view key);
std::string PositionKeyQueueKey(std::int64_t index, std::size_t position, std::string_view key);

// What the queue handlers do with their items. Real() wires the device actions; tests may record.
struct DeviceActions {
  std::function<void(std::int64_t, const model::RelayModel&)> openRelay;
  std::function<void(std::int64_t, const model::VoltageRegulationModel&)> sendVoltage;
  std::function<void(std::int64_t, const model::ModbusDataDownControlModel&)> sendModbus;
  std::function<void(std::int64_t, const std::vector<model::DownDataModel>&)> sendDown;
  std::function<void(std::int64_t, std::int64_t lightCount)> startLottery;
  std::function<void(const std::string& json)> announce;  // overlay message after a type-1 Modbus list

  static DeviceActions Real();
};

// Creates port `i`'s down-data queue, a lottery-light queue per linkage key and the queues its
// SerialType asks for. When two queues would get the same key, the port
// keeps one queue under it and every poster of that key shares it.
void CreateDispatchQueues(std::int64_t i, const model::SerialSettingModel& entry, const DeviceActions& actions);

}  // namespace logic
