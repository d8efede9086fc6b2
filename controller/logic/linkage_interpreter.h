// The linkage interpreter of SerialType 1 ports: key music and speech, overload protection,
// random, serial and cascaded relays, the rotating cursor and progress relays, slot machines,
// key sequences, blind boxes, execution counting and crowdfunding. The key execution engine
// calls it for every SerialType 1 port, in the task that executes the key, after it has posted
// the key's voltage and Modbus lists for that port.
#pragma once

#include <cstdint>
#include <string>

#include "common/concurrent_map.h"
#include "controller/model/setting_model.h"

namespace logic {

// Interprets the linkages of port `index` whose Key equals `key`.
void GetKeyBoradLinkage_1(std::int64_t index, const std::string& key, std::int64_t executionCount,
                          const model::SerialSettingModel& entry);

// Execution counts for MaxCountCondition, by key text, shared by every port; each change is one
// read-modify-write under the table's lock.
extern common::ConcurrentMap<std::string, std::int64_t> MapMaxCountKey;

// Doubles the crowdfunding count (saturating); reaching CrowdfundingGoal.MaxCount starts its
// ExecutionKey and ZeroClearKey and resets the count. Exactly one of several simultaneous calls
// sees the goal reached.
void DoubleCrowdfundingCount();

}  // namespace logic
