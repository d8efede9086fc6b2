#include "controller/app/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "common/console.h"

namespace app {

void FatalExit(std::string_view line) {
  common::LogLine(line);
  // The event log writes through stdio; flushing every stream completes a line another task is
  // writing and leaves the file whole.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace app
