// Where the serial inputs start: the monitor port, and the input listener that a port's
// ListeningType selects. LoadSerial calls both on the main task while it builds the ports.
// For now the listeners themselves only log that they were asked for; the input work fills them.
#pragma once

#include <cstdint>
#include <memory>

#include "controller/model/setting_model.h"
#include "controller/platform/serial_port.h"

namespace logic {

// Opens the monitor port named by MonitorSerialPortNumber and starts its reader. Called first.
void MoniterReadSerialData();

// Starts the listener of an opened port: kinds 1, 2, 3, 4 and 6; any other kind has none. Ports
// that poll input states (4 and 6) get fresh, all-zero rows in SerialInputStates first.
void StartSerialListener(std::int64_t index, std::shared_ptr<platform::SerialPort> port,
                         const model::SerialSettingModel& entry);

}  // namespace logic
