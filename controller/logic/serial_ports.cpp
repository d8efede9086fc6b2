#include "controller/logic/serial_ports.h"

#include <algorithm>
#include <string>

#include "common/clock.h"
#include "common/console.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"

namespace logic {

using pubcode::BytesToHex;
using pubcode::ModbusCRC;

namespace {

// The configuration entry of port `i`, or nullptr when the index names none.
const model::SerialSettingModel* SerialEntry(std::int64_t i) {
  const auto& settings = app::SettingModel.SerialSettings;
  if (i < 0 || static_cast<std::size_t>(i) >= settings.size()) return nullptr;
  return &settings[static_cast<std::size_t>(i)];
}

// The writer of port `i`: one frame at a time, the gap running from the end of the last write.
void WritePaced(std::int64_t i, const SerialFrame& frame, std::chrono::milliseconds interval) {
  if (auto last = mapSerialIntervalTime.get(i)) common::Clock::sleep_until(*last + interval);
  Serial_WriteData(i, frame);
  mapSerialIntervalTime.set(i, common::Clock::now());
}

}  // namespace

common::Status OpenConfiguredPort(const model::SerialSettingModel& entry, std::shared_ptr<platform::SerialPort>& out) {
  return platform::OpenSerialPort(entry.SerialPortNumber, entry.BaudRate, entry.DataBit, out);
}

void Serial_WriteData(std::int64_t i, const SerialFrame& data) {
  std::optional<std::shared_ptr<platform::SerialPort>> port = SerialsMaps.get(i);
  if (!port) {
    Re_link_Serial_WriteData(i, data);
    return;
  }
  if ((*port)->Write(data).ok()) return;
  // The device went away (unplugged, powered off): give it time to come back.
  for (int attempt = 1; attempt <= kWriteRetries; ++attempt) {
    common::Clock::sleep_for(kWriteRetryPause);
    common::Print("重发第次" + std::to_string(attempt) + "次");
    if (Re_link_Serial_WriteData(i, data)) return;
  }
}

bool Re_link_Serial_WriteData(std::int64_t i, const SerialFrame& data) {
  const model::SerialSettingModel* entry = SerialEntry(i);
  if (entry == nullptr || entry->SerialPortNumber.empty()) return false;
  std::shared_ptr<platform::SerialPort> port;
  if (!OpenConfiguredPort(*entry, port).ok()) return false;
  const bool written = port->Write(data).ok();
  // Later frames use the new handle even when this write failed: the open itself worked.
  SerialsMaps.set(i, port);
  common::LogLine("[串口 " + std::to_string(i) + " 失败重发] " + BytesToHex(data));
  return written;
}

void PostSerialFrame(std::int64_t i, SerialFrame frame) {
  if (auto queue = mapRelaySingelCodeBySerialIndex.get(i)) (*queue)->put(std::move(frame));
}

std::chrono::milliseconds SerialInterval(const model::SerialSettingModel& entry) {
  if (entry.SerialIntervalTime == 0) return kDefaultSerialInterval;
  // A day at most keeps the writer's deadline arithmetic far from overflowing.
  return std::chrono::milliseconds(std::min<std::int64_t>(entry.SerialIntervalTime, kMaxSerialInterval.count()));
}

void StartSerialWriter(std::int64_t i, std::chrono::milliseconds interval) {
  mapRelaySingelCodeBySerialIndex.set(i, std::make_shared<FrameQueue>(kFrameQueueCapacity, [i, interval](SerialFrame& frame) {
                                        WritePaced(i, frame, interval);
                                      }));
}

}  // namespace logic
