// The input states of the input modules that listeners 4 and 6 poll: per port, one row per entry
// of the port's SlotMachineSignals (same order), one atomic state per input. LoadSerial makes a
// port's rows, all 0, before its listener starts; that listener alone writes them while the relay
// actions read them from their own tasks (a reader sees the previous or the new value).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/concurrent_map.h"
#include "controller/logic/serial_ports.h"

namespace logic {

inline constexpr std::size_t kInputsPerModule = 8;

struct ModuleInputStates {
  std::array<std::atomic<std::int64_t>, kInputsPerModule> inputs{};  // 1 while input n is active
};
using PortInputStates = std::vector<ModuleInputStates>;

// Rows per port index; a port without polled input modules has none. Replaced whole per port.
inline auto& SerialInputStates = NeverDestroyed<common::ConcurrentMap<std::int64_t, std::shared_ptr<PortInputStates>>>();

// Gives port `index` fresh rows, all 0, one per input module.
inline void ResetInputStates(std::int64_t index, std::size_t modules) {
  SerialInputStates.set(index, std::make_shared<PortInputStates>(modules));
}

}  // namespace logic
