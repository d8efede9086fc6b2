// The live room as a proxy between a real live-data tool and the controller: it dials the tool,
// passes every message on to each controller connected to the room, unchanged and in the frame
// kind it came in, and records each with its arrival time into a session file. The tool going
// away is passed on (its close code, or a cut connection) and the room turns controllers away
// until it has redialled the tool, which it does for ever. Without a listener it only records.
// live_room's main runs it for --proxy and for --record --from; it blocks the calling thread.
#pragma once

#include <cstdint>
#include <string>

namespace live_room {

struct ProxyOptions {
  std::string tool_url;   // ws:// address of the live-data tool
  std::string record_to;  // session file, appended to
  bool serve = true;      // false: record only, nobody may connect
  std::string host = "127.0.0.1";
  std::uint16_t port = 8888;
  std::string path = "/";
};

// Returns 1 when the session file cannot be written, the room cannot listen or the first dial of
// the tool fails; otherwise runs until the process is stopped.
int RunProxy(const ProxyOptions& options);

}  // namespace live_room
