// The lottery light: a strip of addressable lights on a serial port flashes three times, then runs
// one lit light along LightCount positions, the last one staying lit. Run by the port's
// lottery-light queue task, one run per queue at a time; frames are written straight to the port
// with Serial_WriteData (unpaced, not through the frame queue). Owns nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "controller/logic/serial_ports.h"

namespace logic {

inline constexpr int kLotteryFlashes = 3;
inline constexpr std::chrono::milliseconds kLotteryFlashPause{200};
inline constexpr std::chrono::seconds kLotteryStepPause{1};
// The strip's frame gives its colour data length (3 bytes a light) in 16 bits.
inline constexpr std::int64_t kMaxLotteryLights = 0xFFFF / 3;

// The whole strip white (`on`) or dark.
SerialFrame LotteryFlashFrame(bool on);
// Step `step` of a run over `count` lights: light `step` white, every other light dark. Nothing
// for a count outside 1..kMaxLotteryLights or a step outside 0..count-1.
std::optional<SerialFrame> LotteryRunFrame(std::int64_t step, std::int64_t count);

// Flashes the strip on port `index`, then runs the light over `LightCount` positions, one a
// second. A count outside 1..kMaxLotteryLights is refused with one log line and nothing is sent.
// Blocks its task for the run (about 1.2 s + LightCount s).
void StartLottery(std::int64_t index, std::int64_t LightCount);

}  // namespace logic
