// The lottery light: a strip of addressable lights on a serial port flashes, then runs one lit
// light along a number of positions. Run by the port's lottery-light queue task, one run at a time.
// For now it only logs what it was given; the frames come with the colour and lottery work.
#pragma once

#include <cstdint>

namespace logic {

// Flashes the strip on port `index`, then runs the light over `LightCount` positions.
void StartLottery(std::int64_t index, std::int64_t LightCount);

}  // namespace logic
