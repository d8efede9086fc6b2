// The relay action: one configured relay record becomes frames on a serial port with its timing
// (on-time, off-time, repetitions), its sub-sequences, condition keys, overlay tags, LED side
// effects and the press-down accumulator. Called by the dispatch queue tasks of the serial ports
// (one item at a time per queue) and by tasks of the linkage interpreter. The device actions that
// write at once (voltage, Modbus register, raw data) and the cascades are declared alongside.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "controller/logic/device_writes.h"
#include "controller/logic/relay_cascade.h"
#include "controller/model/linkage_model.h"

namespace logic {

// The full relay action of one record on port `index`. Returns when the action, with all its
// waits, is done; the sub-sequences, condition keys and the press-down reset it starts run on in
// tasks of their own.
void OpenRelay2(std::int64_t index, const model::RelayModel& relay);

// How the relay actions execute a key (condition keys, press-down reset): EventExecution, unless
// a test installs its own. Install before actions run; an empty runner restores EventExecution.
using RelayKeyRunner = std::function<void(const std::string& key, std::int64_t executionCount)>;
void SetRelayKeyRunner(RelayKeyRunner runner);

}  // namespace logic
