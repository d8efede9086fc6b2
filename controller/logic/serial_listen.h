// Where the serial inputs start: the monitor port, and the input listener that a port's
// ListeningType selects. LoadSerial calls both on the main task while it builds the ports.
#pragma once

#include <cstdint>
#include <memory>

#include "controller/logic/serial_monitor.h"
#include "controller/model/setting_model.h"
#include "controller/platform/serial_port.h"

namespace logic {

// Starts the listener of an opened port, one long-lived task: kinds 1, 2, 3, 4 and 6; any other
// kind has none. Ports that poll or receive input states (4 and 6) get fresh, all-zero rows in
// SerialInputStates first; without input modules they stay idle and hold no task.
void StartSerialListener(std::int64_t index, std::shared_ptr<platform::SerialPort> port,
                         const model::SerialSettingModel& entry);

}  // namespace logic
