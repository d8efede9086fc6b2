#include "controller/logic/device_writes.h"

#include "common/console.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/logic/relay_frames.h"
#include "controller/logic/relay_timing.h"
#include "controller/logic/serial_ports.h"

namespace logic {

using pubcode::BytesToHex;

namespace {

// Prints the frame, writes it and pauses; a frame that cannot be built is named and skipped.
void WriteBuilt(std::int64_t index, const char* what, const BuiltFrame& frame, std::int64_t timeType, std::int64_t duration) {
  if (!frame.ok()) {
    common::LogLine(std::string(what) + " frame not sent: " + frame.fault);
    return;
  }
  common::Print(BytesToHex(frame.bytes));
  Serial_WriteData(index, frame.bytes);
  RelayWait(timeType, duration);
}

}  // namespace

void SendSerialVoltageData(std::int64_t index, const std::string& VoltageDescription, std::int64_t DeviceNo,
                           std::int64_t VoltageValue, std::int64_t TimeType, std::int64_t Duration) {
  common::LogLine("[调电压] " + std::to_string(DeviceNo) + " " + VoltageDescription + " 动作 \n");
  if (VoltageValue < 0 || VoltageValue > kMaxVoltageValue) {
    common::LogLine("[电压值有误] " + std::to_string(VoltageValue) + " \n");
    return;
  }
  WriteBuilt(index, "[调电压]", VoltageFrame(DeviceNo, VoltageValue), TimeType, Duration);
}

void SendSerialModbusData(std::int64_t index, const std::string& ControlDesc, std::int64_t DeviceNo,
                          std::int64_t TimeType, std::int64_t Duration, const std::string& RegisterAddress,
                          const std::string& Data) {
  common::LogLine("[modbus数据] " + std::to_string(DeviceNo) + " " + ControlDesc + " 动作 \n");
  WriteBuilt(index, "[modbus数据]", ModbusRegisterFrame(DeviceNo, RegisterAddress, Data), TimeType, Duration);
}

void SendSerialsDown(std::int64_t index, const std::vector<model::DownDataModel>& list) {
  const std::string port = std::to_string(index);
  common::LogLine("[串口 开放数据模式] " + port + " 触发  \n");
  for (const model::DownDataModel& down : list) {
    SerialFrame bytes = DownDataFrame(down);
    if (bytes.empty()) continue;
    common::LogLine("[串口] " + port + " 执行命令 " + down.Data + " [功能描述] " + down.CodeDesc + " \n");
    Serial_WriteData(index, bytes);
    RelayWait(down.TimeType, down.Duration);
  }
}

}  // namespace logic
