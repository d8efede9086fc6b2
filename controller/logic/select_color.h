// Colour selection: the colour sensor on a serial port is read, the colour is matched against the
// configured SeletColorModels, and the selector device is stepped to the matching position by
// executing the keys "1", "2", "B" and "A". The linkage interpreter starts it as a task; selections
// run one at a time in the whole process, because the selector is moved relative to where it is
// believed to be (CurSelectColorIndex). Reads the port handle from SerialsMaps; owns no port.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/status.h"
#include "controller/logic/color_match.h"
#include "controller/logic/color_sensor_reply.h"
#include "controller/logic/serial_ports.h"
#include "controller/model/setting_model.h"
#include "controller/platform/serial_port.h"

namespace logic {

// Selector position the device is believed to be at (position in SeletColorModels); 0 at start.
// Atomic for readers; written only at the end of a selection while the selection lock in
// select_color.cpp is held, so two selections never step the device at the same time.
inline std::atomic<std::int64_t> CurSelectColorIndex{0};

// Read five holding registers from address 0 of device 1; the low bytes of the first three are
// red, green and blue (reply bytes 4, 6 and 8).
inline constexpr std::array<std::uint8_t, 8> kColorSensorRequest{0x01, 0x03, 0x00, 0x00, 0x00, 0x05, 0x85, 0xC9};
inline constexpr std::chrono::milliseconds kSensorSettle{50};
// A sensor that has not answered this long after the settling pause counts as silent (black).
inline constexpr std::chrono::milliseconds kSensorReplyWait{1000};
inline constexpr std::size_t kSensorReadMax = 5000;
inline constexpr std::chrono::milliseconds kSelectorStepPause{1500};

// Executes a key the way EventExecution does; the selection steps the device through it.
using KeyExecutor = std::function<void(const std::string& key, std::int64_t executionCount)>;

// Runs one selection on port `index` with EventExecution; `Key` (the linkage's key) is not used.
// Does nothing when the port is not open. Blocks its task for the pauses (seconds).
void SelectColor(std::int64_t index, const std::string& Key);
// The same with the keys executed by `execute`.
void SelectColorWith(std::int64_t index, const KeyExecutor& execute);

// --- the steps of a selection, each usable on its own ---

// Reads the sensor's reply: what arrives until it forms a whole Modbus reply, kSensorReadMax bytes
// arrived, the port fails, or clock time reaches `deadline` (at least one short read is tried).
SerialFrame ReadSensorReply(platform::SerialPort& port, common::Clock::time_point deadline);

// The configured colours that parse, in order, named by ColorDesc; each one that does not is
// reported on the console and left out.
std::vector<NamedColor> ColorCandidates(const std::vector<model::ColorModel>& colors);

// The position of the last configured colour named `name`, or 0 when none is.
std::int64_t SelectorTarget(const std::vector<model::ColorModel>& colors, const std::string& name);

}  // namespace logic
