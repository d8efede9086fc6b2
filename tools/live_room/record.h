// Recording a real live source into a session file that live_room can play back later: each
// message on a line of its own after the milliseconds since the recording began. Run by
// live_room's main for --record; blocks until the process is stopped.
#pragma once

#include <string>

namespace live_room {

// Dials `url` (and again after every break, as the controller would) and appends each message to
// `path`. Returns 1 when the file cannot be opened or the first dial fails; else never returns.
int Record(const std::string& url, const std::string& path);

// A message as one session line's text: line breaks become spaces, which leaves a JSON text's
// meaning unchanged (raw line breaks are not allowed inside JSON strings).
std::string OneLine(std::string message);

}  // namespace live_room
