// The device actions that bypass the frame queue: a voltage regulator command, a Modbus register
// write and a linkage's raw data, each written at once with Serial_WriteData and followed by its
// pause. Called by the dispatch queue tasks of the serial ports (one item at a time per queue);
// each call returns when the frame is written and its pause is over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/model/linkage_model.h"

namespace logic {

// The highest VoltageValue a regulator takes; a value outside 0 to this is reported and not sent.
inline constexpr std::int64_t kMaxVoltageValue = 100;

// One voltage regulator command on port `index`, then a pause of Duration.
void SendSerialVoltageData(std::int64_t index, const std::string& VoltageDescription, std::int64_t DeviceNo,
                           std::int64_t VoltageValue, std::int64_t TimeType, std::int64_t Duration);

// One Modbus register write on port `index`, then a pause of Duration.
void SendSerialModbusData(std::int64_t index, const std::string& ControlDesc, std::int64_t DeviceNo,
                          std::int64_t TimeType, std::int64_t Duration, const std::string& RegisterAddress,
                          const std::string& Data);

// The raw frames of a linkage's DownDatas on port `index`, in order, each followed by its pause.
// A record that yields no bytes is skipped without a pause.
void SendSerialsDown(std::int64_t index, const std::vector<model::DownDataModel>& list);

}  // namespace logic
