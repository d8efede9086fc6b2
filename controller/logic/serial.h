// The serial device layer of the controller: LoadSerial builds, once at start-up on the main task,
// every port of the configuration with its frame queue, writer task, dispatch queues, listener and
// LED countdowns. Everything it starts runs until the process ends. The headers included here
// are the layer's interface for the tasks that use the ports.
#pragma once

#include "controller/logic/serial_dispatch.h"
#include "controller/logic/serial_led.h"
#include "controller/logic/serial_ports.h"

namespace logic {

// Opens the configured ports and starts their queues and tasks. Never fails: a port that cannot
// be opened is reported and reached later through the reconnect of its writes.
void LoadSerial();

}  // namespace logic
