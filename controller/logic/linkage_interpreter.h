// The linkage interpreter of SerialType 1 ports: key music and speech, overload protection,
// random, serial and cascaded relays, the rotating cursor and progress relays, slot machines,
// key sequences, blind boxes, execution counting and crowdfunding. The key execution engine
// calls it for every SerialType 1 port, in the task that executes the key, after it has posted
// the key's voltage and Modbus lists for that port.
#pragma once

#include <cstdint>
#include <string>

#include "controller/model/setting_model.h"

namespace logic {

// Interprets the linkages of port `index` whose Key equals `key`.
void GetKeyBoradLinkage_1(std::int64_t index, const std::string& key, std::int64_t executionCount,
                          const model::SerialSettingModel& entry);

}  // namespace logic
