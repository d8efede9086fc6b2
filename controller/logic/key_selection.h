// What the linkages of one port that answer a key select: the relay, voltage and Modbus lists,
// the overlay tags they announce, and the cancellation of another key's waiting Modbus batch.
// Called by the key execution engine (and later by the linkage interpreter) from the task that
// executes the key, any number at once. The configuration is only read; the selections are views
// into it, valid for the life of the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "controller/logic/key_index.h"
#include "controller/model/setting_model.h"

namespace logic {

// The selection rule over the matching linkages, in order: the first of ExecutionMethod 0 gives
// its whole list (even an empty one); one of method 1 with a non-empty list gives one element
// drawn uniformly; any other linkage is passed over. Empty when no linkage gives anything.
std::span<const model::RelayModel> SelectRelays(const model::SerialSettingModel& entry, LinkagePositions matches);
std::span<const model::VoltageRegulationModel> SelectVoltages(const model::SerialSettingModel& entry,
                                                              LinkagePositions matches);
std::span<const model::ModbusDataDownControlModel> SelectModbus(const model::SerialSettingModel& entry,
                                                                LinkagePositions matches);

// The same over every linkage of `entry` whose Key equals `Key`, as copies.
std::vector<model::RelayModel> GetKeyBoradLinkage(const std::string& Key, const model::SerialSettingModel& entry);
std::vector<model::VoltageRegulationModel> GetKeyBoradVoltage(const std::string& Key,
                                                              const model::SerialSettingModel& entry);
std::vector<model::ModbusDataDownControlModel> GetKeyBodadModbus(const std::string& Key,
                                                                 const model::SerialSettingModel& entry);

// Puts {"DataTag":tag,"DataType":0,"DataValue":value} on the overlay queue (waits while it is full).
void PostOverlayTag(const std::string& tag, std::int64_t value);

// The overlay tag of every matching linkage that has one, with value 0, in order.
void KeyWebsoketData(const model::SerialSettingModel& entry, LinkagePositions matches);
void KeyWebsoketData(const std::string& Key, const model::SerialSettingModel& entry);

// For every matching linkage naming a DelKey: the oldest Modbus list still waiting in port i's
// queue of that key is taken off and dropped, without waiting (none waiting: nothing happens).
// An empty DelKey cancels nothing.
void DelKeyExc(std::int64_t i, const model::SerialSettingModel& entry, LinkagePositions matches);
void DelKeyExc(std::int64_t i, const std::string& Key, const model::SerialSettingModel& entry);

}  // namespace logic
