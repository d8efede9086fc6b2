// LED number displays on the Modbus bus: the display frame, the overlay mirror of a shown value,
// the counters behind cumulative numbers and countdowns, and the once-a-second countdown of LED
// ports. Called by the key execution engine, the relay actions and the listeners from their own
// tasks; LoadSerial adds the LED ports to the countdown. Frames go through the port's paced queue.
#pragma once

#include <cstdint>
#include <string>

#include "common/concurrent_map.h"
#include "controller/logic/serial_ports.h"

namespace logic {

// Counters by "<SerialIndex>_<ModbusNo>". Created on first use, never removed; every change is
// one read-modify-write under the table's lock, so concurrent changes are never lost.
inline auto& mapLEDModbuMaxCount = NeverDestroyed<common::ConcurrentMap<std::string, std::int64_t>>();

// Displays counted down per LED port: Modbus numbers 0 to kCountdownDisplays - 1.
inline constexpr std::int64_t kCountdownDisplays = 8;
inline constexpr std::chrono::seconds kCountdownStep{1};

// The counter key of a display; Modbus number 0 is display 1.
std::string LEDCounterKey(std::int64_t index, std::int64_t modbusno);

// Adds `delta` to the counter under `key` (creating it with `delta`) and returns the new value,
// which stops at the ends of the 64-bit range rather than wrapping.
std::int64_t AddLEDCounter(const std::string& key, std::int64_t delta);

// The 13-byte frame that shows `value` on display `modbusno` (0 addresses 1): write registers 6
// and 7 with the value, most significant byte first. A display can show 0 to 4294967295, so
// values outside are shown as the nearer end. Empty for an address above 255 or below 0, which
// no display can have.
SerialFrame LEDDisplayFrame(std::int64_t modbusno, std::int64_t value);

// The overlay mirror of a shown value: {"DataTag":"<modbusno, 0 as 1>","DataType":<index>,"DataValue":<value>}.
std::string LEDMirrorMessage(std::int64_t index, std::int64_t modbusno, std::int64_t value);

// Shows `c` on display `modbusno` of port `i`; with `issendWebData` 1 the overlays get the
// mirror first. Waits only while a queue is full. A port without a frame queue gets no frame.
void Serial_LEDDisplayData(std::int64_t i, std::int64_t c, std::int64_t modbusno, std::int64_t issendWebData);

// Adds `c` to the display's counter and shows the new total.
void Serial_LEDCumulativeNumber(std::int64_t index, std::int64_t c, std::int64_t modbusno, std::int64_t isWebsoket);

// Adds `c` seconds to the display's counter; the countdown shows it.
void Serial_LEDCountdownInSeconds(std::int64_t index, std::int64_t c, std::int64_t modbusno);

// Adds LED port `index` to the countdown (once; later calls for the port do nothing). One task,
// started with the first port, runs forever: once per second of clock time it shows every
// display's counter that exists, with the overlay mirror, and lowers it while above 0.
void StartLEDCountdownTasks(std::int64_t index);

}  // namespace logic
