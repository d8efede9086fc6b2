// The key execution engine's entry point: a key named by a game, the keyboard, a timer, a serial
// input or the engine itself is looked up in the linkages of every serial port and network
// endpoint, and each matching piece of work is posted to the queue that executes it.
// Any task may call it, any number at once; it returns once everything is posted.
#pragma once

#include <cstdint>
#include <string>

namespace logic {

// Executes `code`; `executionCount` is 0 for an ordinary execution, or the repetition number when
// the slot machine repeats a key. Waits only while a queue it posts to is full, for the train
// music of a repetition, and inside the linkage interpreter.
void EventExecution(const std::string& code, std::int64_t executionCount);

}  // namespace logic
