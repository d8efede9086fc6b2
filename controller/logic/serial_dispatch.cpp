#include "controller/logic/serial_dispatch.h"

#include <set>

#include "common/json_codec.h"
#include "controller/app/state.h"
#include "controller/logic/LotteryLight.h"
#include "controller/logic/burstBalloon.h"

namespace logic {

namespace {

template <class Queue, class Handle>
std::shared_ptr<Queue> MakeQueue(Handle handle) {
  return std::make_shared<Queue>(kDispatchQueueCapacity, std::move(handle));
}

// Builds the queues of one port. Keys already made for this port are reused, so linkages that
// name the same relay or key share one queue.
class PortQueueBuilder {
 public:
  PortQueueBuilder(std::int64_t i, const DeviceActions& actions) : i_(i), actions_(actions) {}

  void DownData() {
    mapSerialRelayDownDatas.set(i_, MakeQueue<DownDataQueue>([i = i_, act = actions_](const auto& list) { act.sendDown(i, list); }));
  }

  void LotteryLight(const std::string& key) {
    if (!Fresh("lottery", key)) return;
    mapKeySerialLotteryLight.set(key, MakeQueue<LotteryLightQueue>([i = i_, act = actions_](const auto& light) {
                                   act.startLottery(i, light.LightCount);
                                 }));
  }

  void SingleRelay(const std::string& key) {
    if (!Fresh("relay", key)) return;
    mapSerialRelayMsg.set(key, MakeQueue<RelayQueue>([i = i_, act = actions_](const auto& relay) { act.openRelay(i, relay); }));
  }

  std::shared_ptr<RelayListQueue> RelayList() {
    return MakeQueue<RelayListQueue>([i = i_, act = actions_](const auto& list) {
      for (const auto& relay : list) act.openRelay(i, relay);
    });
  }

  std::shared_ptr<VoltageListQueue> VoltageList() {
    return MakeQueue<VoltageListQueue>([i = i_, act = actions_](const auto& list) {
      for (const auto& v : list) act.sendVoltage(i, v);
    });
  }

  // `announce`: after each list, tell the overlays this port's Modbus batch is done.
  std::shared_ptr<ModbusListQueue> ModbusList(bool announce) {
    return MakeQueue<ModbusListQueue>([i = i_, act = actions_, announce](const auto& list) {
      for (const auto& m : list) act.sendModbus(i, m);
      if (announce) act.announce(common::EncodeJson(model::WebSoketDataModel{"SerialModbus_" + std::to_string(i), 0, 0}));
    });
  }

  // True the first time `key` of `table` is asked for on this port.
  bool Fresh(std::string_view table, const std::string& key) {
    return made_.insert(std::string(table) + " " + key).second;
  }

 private:
  const std::int64_t i_;
  const DeviceActions& actions_;
  std::set<std::string> made_;  // "<table> <key>" of the queues made for this port so far
};

void RelayGrid(PortQueueBuilder& b, std::int64_t i) {
  for (std::int64_t r = 0; r <= 3; ++r) {
    for (std::int64_t s = 0; s <= 3; ++s) b.SingleRelay(RelayQueueKey(i, r, s));
  }
}

void RelaysOfLinkages(PortQueueBuilder& b, std::int64_t i, const model::SerialSettingModel& entry) {
  for (const auto& linkage : entry.KeyBoardLinkages) {
    for (const auto& relay : linkage.RelayModels) b.SingleRelay(RelayQueueKey(i, relay.RelayNumber, relay.ModbusSubNo));
  }
}

void QueuesPerLinkage(PortQueueBuilder& b, std::int64_t i, const model::SerialSettingModel& entry) {
  const auto& linkages = entry.KeyBoardLinkages;
  for (std::size_t p = 0; p < linkages.size(); ++p) {
    const std::string& key = linkages[p].Key;
    mapKeySerialRelayMsgs.set(PositionKeyQueueKey(i, p, key), b.RelayList());
    // Several linkages with one key share its voltage and Modbus queues (keyed by the text only).
    std::string textKey = KeyQueueKey(i, key);
    if (!b.Fresh("key", textKey)) continue;
    mapKeySerialtageMsgs.set(textKey, b.VoltageList());
    mapKeySerialModbusMsgs.set(textKey, b.ModbusList(true));
  }
}

void QueuesPerPort(PortQueueBuilder& b, std::int64_t i) {
  mapSerialRelayMsgs.set(i, b.RelayList());
  mapSerialVoltageMsgs.set(i, b.VoltageList());
  mapSerialModbusMsgs.set(i, b.ModbusList(false));
}

}  // namespace

std::string RelayQueueKey(std::int64_t index, std::int64_t relayNumber, std::int64_t modbusSubNo) {
  return std::to_string(index) + "_" + std::to_string(relayNumber) + std::to_string(modbusSubNo);
}

std::string KeyQueueKey(std::int64_t index, std::string_view key) {
  return std::to_string(index) + "_" + std::string(key);
}

std::string PositionKeyQueueKey(std::int64_t index, std::size_t position, std::string_view key) {
  return std::to_string(index) + "_" + std::to_string(position) + "_" + std::string(key);
}

DeviceActions DeviceActions::Real() {
  DeviceActions a;
  a.openRelay = [](std::int64_t i, const model::RelayModel& relay) { OpenRelay2(i, relay); };
  a.sendVoltage = [](std::int64_t i, const model::VoltageRegulationModel& v) {
    SendSerialVoltageData(i, v.VoltageDescription, v.DeviceNo, v.VoltageValue, v.TimeType, v.Duration);
  };
  a.sendModbus = [](std::int64_t i, const model::ModbusDataDownControlModel& m) {
    SendSerialModbusData(i, m.ControlDesc, m.DeviceNo, m.TimeType, m.Duration, m.RegisterAddress, m.Data);
  };
  a.sendDown = [](std::int64_t i, const std::vector<model::DownDataModel>& list) { SendSerialsDown(i, list); };
  a.startLottery = [](std::int64_t i, std::int64_t lightCount) { StartLottery(i, lightCount); };
  a.announce = [](const std::string& json) { app::Chanwebsokemsg.put(json); };
  return a;
}

void CreateDispatchQueues(std::int64_t i, const model::SerialSettingModel& entry, const DeviceActions& actions) {
  PortQueueBuilder b(i, actions);
  b.DownData();
  for (const auto& linkage : entry.KeyBoardLinkages) b.LotteryLight(KeyQueueKey(i, linkage.Key));
  switch (entry.SerialType) {
    case 0: RelayGrid(b, i); break;
    case 1:
      RelaysOfLinkages(b, i, entry);
      QueuesPerLinkage(b, i, entry);
      break;
    case 2: QueuesPerPort(b, i); break;
    case 5: RelaysOfLinkages(b, i, entry); break;
    default: break;  // LED ports (4) and unknown kinds take no dispatch work
  }
}

}  // namespace logic
