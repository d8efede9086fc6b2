#include "controller/logic/event_execution.h"

namespace logic {

// Placeholder while the selection and posting steps are being written; replaced in the next commit.
void EventExecution(const std::string&, std::int64_t) {}

}  // namespace logic
