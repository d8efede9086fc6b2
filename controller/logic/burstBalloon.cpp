#include "controller/logic/burstBalloon.h"

#include "common/console.h"
#include "common/json_codec.h"

namespace logic {

void OpenRelay2(std::int64_t index, const model::RelayModel& relay) {
  common::LogLine("[OpenRelay2] " + std::to_string(index) + " " + common::EncodeJson(relay));
}

void SendSerialVoltageData(std::int64_t index, const std::string& VoltageDescription, std::int64_t DeviceNo,
                           std::int64_t VoltageValue, std::int64_t TimeType, std::int64_t Duration) {
  model::VoltageRegulationModel v{VoltageDescription, DeviceNo, VoltageValue, TimeType, Duration};
  common::LogLine("[SendSerialVoltageData] " + std::to_string(index) + " " + common::EncodeJson(v));
}

void SendSerialModbusData(std::int64_t index, const std::string& ControlDesc, std::int64_t DeviceNo,
                          std::int64_t TimeType, std::int64_t Duration, const std::string& RegisterAddress,
                          const std::string& Data) {
  model::ModbusDataDownControlModel m{ControlDesc, DeviceNo, TimeType, Duration, RegisterAddress, Data};
  common::LogLine("[SendSerialModbusData] " + std::to_string(index) + " " + common::EncodeJson(m));
}

void SendSerialsDown(std::int64_t index, const std::vector<model::DownDataModel>& list) {
  std::string text = "[SendSerialsDown] " + std::to_string(index);
  for (const auto& d : list) text += " " + common::EncodeJson(d);
  common::LogLine(text);
}

}  // namespace logic
