// The monitor port: a separate serial line (9600 baud) on which the rig sends one-byte command
// codes; each code runs the keyboard linkages whose MonitorCode names it, on every port. LoadSerial
// opens it first; its reader is one long-lived task that reopens the port by name when it goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "controller/platform/serial_port.h"

namespace logic {

inline constexpr std::int64_t kMonitorBaud = 9600;

// Opens MonitorSerialPortNumber and starts its reader; nothing when the name is empty or the open
// fails (the monitor port is then not used this run).
void MoniterReadSerialData();

// The reader: forever reads one byte, prints "执行命令" and its two hex digits, and runs the
// matching linkages' keys one after the other, each to its end. After a failed read it pauses
// kRelistenPause of clock time and opens `name` again. Ends once `stop` (null: never) is set and
// the reader next pauses.
void MonitorPortReader(const std::string& name, std::shared_ptr<platform::SerialPort> port,
                       const std::atomic<bool>* stop = nullptr);

// Runs the keys of the linkages whose MonitorCode is the code's two lowercase hex digits: ports in
// order, linkages in order, each EventExecution to its end before the next.
void RunMonitorCode(std::uint8_t code);

}  // namespace logic
