#include "controller/logic/linkage_interpreter.h"

namespace logic {

// Not built yet: SerialType 1 ports run only the engine's own steps (overlay tags,
// cancellation, lottery light, feedback count, voltage and Modbus lists, down data). The
// interpreter goes here; it is the one place the engine hands a SerialType 1 port over.
void GetKeyBoradLinkage_1(std::int64_t, const std::string&, std::int64_t, const model::SerialSettingModel&) {}

}  // namespace logic
