// The simulated live room: a WebSocket endpoint that plays the parsed events to every viewer
// connection, each from the start, at the chosen speed, then holds, closes with a given code or
// drops the connection; or that refuses or stalls the upgrade, to rehearse a source that fails.
// main registers it on an HttpServer's route table once; connections run on network threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "tools/live_room/script.h"

namespace live_room {

enum class Ending {
  kHold,   // stay open (answering pings) until the client leaves
  kClose,  // send a close message (with close_code, or with no code when it is unset)
  kDrop,   // close the TCP connection without a close message
};

enum class Upgrade {
  kAccept,
  kRefuse,  // answer 503 and close
  kStall,   // read the request and never answer
};

struct RoomOptions {
  std::string path = "/";
  std::vector<ScriptEvent> events;
  double speed = 1.0;            // > 0; 2 plays twice as fast
  int rounds = 1;                // times the events are played; 0 plays them for ever
  Ending ending = Ending::kHold;
  std::optional<std::uint16_t> close_code;
  Upgrade upgrade = Upgrade::kAccept;
  bool binary = false;           // send binary frames instead of text
};

// In a message, this text is replaced by the send time (microseconds since the Unix epoch), so a
// benchmark can time each message from send to handler.
inline constexpr const char* kSendTimeToken = "{{send_us}}";

// Serves the room on `routes` at options.path.
void RegisterRoom(common::RouteTable& routes, RoomOptions options);

// "address:port" of the peer of `socket`, or "a viewer" when it is already gone: how the room
// names its connections in what it prints.
std::string PeerName(const boost::asio::ip::tcp::socket& socket);

}  // namespace live_room
