#include "controller/logic/serial_listen.h"

#include <string>

#include "common/console.h"
#include "controller/app/state.h"
#include "controller/logic/serial_input_states.h"

namespace logic {

namespace {

bool HasListener(std::int64_t kind) { return kind == 1 || kind == 2 || kind == 3 || kind == 4 || kind == 6; }

}  // namespace

void MoniterReadSerialData() {
  const std::string& name = app::SettingModel.MonitorSerialPortNumber;
  if (name.empty()) return;
  common::LogLine("[监管串口] " + name + ": reader not available yet");
}

void StartSerialListener(std::int64_t index, std::shared_ptr<platform::SerialPort> port,
                         const model::SerialSettingModel& entry) {
  if (!HasListener(entry.ListeningType)) return;
  if (entry.ListeningType == 4 || entry.ListeningType == 6) ResetInputStates(index, entry.SlotMachineSignals.size());
  common::LogLine("[串口监听] " + std::to_string(index) + " " + port->name() + " ListeningType " +
                  std::to_string(entry.ListeningType) + ": listener not available yet");
}

}  // namespace logic
