// The controller's one way to end on a fatal case: log the line, flush the event log and the
// console, and end with status 1 at once. No destructor of a static object runs, so tasks still
// working meet no torn-down state. Any task may call it.
#pragma once

#include <string_view>

namespace app {

[[noreturn]] void FatalExit(std::string_view line);

}  // namespace app
