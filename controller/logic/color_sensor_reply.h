// The colour sensor's Modbus reply without any I/O: how long the reply a port is receiving will be,
// and the colour it carries. Pure functions on bytes: the colour selection's task calls them, and
// so does the fuzz target of the sensor's replies; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/status.h"
#include "controller/logic/color_match.h"

namespace logic {

// Total length of the Modbus reply that `reply` starts, or 0 while too little has arrived to tell.
std::size_t SensorReplyLength(std::span<const std::uint8_t> reply);

// The colour in a reply: bytes 4, 6 and 8, those not received counting as 0. A reply that holds a
// whole Modbus frame is checked first: an exception reply or a wrong CRC is an error (no reading).
common::Status SensorColor(std::span<const std::uint8_t> reply, Rgb& out);

}  // namespace logic
