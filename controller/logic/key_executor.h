// What the triggers call to execute a key: EventExecution in the controller, a recorder in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace logic {

using KeyExecutor = std::function<void(const std::string& key, std::int64_t executionCount)>;

}  // namespace logic
