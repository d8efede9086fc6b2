// Relay and device actions: turn one relay, voltage, Modbus-register or raw-data record into
// frames on a serial port, with its timing. Called by the dispatch queue tasks of the serial
// ports (one item at a time per queue) and by tasks of the linkage interpreter. Each call returns
// when the action, with all its waits, is done.
// For now each action only logs what it was given; the frames and waits come with the relay work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/model/linkage_model.h"

namespace logic {

// The full relay action of one record on port `index`.
void OpenRelay2(std::int64_t index, const model::RelayModel& relay);

// One voltage regulator command on port `index`.
void SendSerialVoltageData(std::int64_t index, const std::string& VoltageDescription, std::int64_t DeviceNo,
                           std::int64_t VoltageValue, std::int64_t TimeType, std::int64_t Duration);

// One Modbus register write on port `index`.
void SendSerialModbusData(std::int64_t index, const std::string& ControlDesc, std::int64_t DeviceNo,
                          std::int64_t TimeType, std::int64_t Duration, const std::string& RegisterAddress,
                          const std::string& Data);

// The raw frames of a linkage's DownDatas on port `index`, in order.
void SendSerialsDown(std::int64_t index, const std::vector<model::DownDataModel>& list);

}  // namespace logic
