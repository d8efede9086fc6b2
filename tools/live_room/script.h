// The events a simulated live room plays: read from a script (each line a delay in milliseconds,
// then the message to send) or from a recorded session (each line the time since the session
// began, then the message). The room's main parses the file once at start; the playback reads
// the parsed events from any connection's strand.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace live_room {

using Millis = std::chrono::duration<double, std::milli>;

struct ScriptEvent {
  Millis at{0};          // time since the playback began
  std::string message;   // empty: a pause, nothing is sent
};

enum class TimeBase {
  kDelays,   // a script: each number is the wait before its line
  kOffsets,  // a recorded session: each number is the time since the session began
};

// Lines: "<number> <message>", the number in milliseconds (fractions allowed), the message the
// rest of the line as it stands (either JSON form, or anything else a test wants to send). A
// line holding only a number is a pause; blank lines and lines starting with '#' are skipped.
// Offsets that go back in time are sent at once. False with `error` naming the line otherwise.
bool ParseScript(const std::string& text, TimeBase base, std::vector<ScriptEvent>* events, std::string* error);

}  // namespace live_room
