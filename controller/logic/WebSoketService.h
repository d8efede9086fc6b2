// The overlay WebSocket server of the controller: browser overlays connect on port 7777 (and on
// the diagnostic port, which serves the same route table) at "/ws", receive every message put on
// app::Chanwebsokemsg, and send administrator commands back to the queue game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace logic {

inline constexpr std::uint16_t kOverlayPort = 7777;

// How much of an overlay command goes into a log line: an overlay may send a megabyte at a time.
inline constexpr std::size_t kLoggedCommandBytes = 256;

// Starts the broadcast task, registers "/ws" and serves until the process ends. Started as a task
// at start-up. Returns only when the port cannot be bound; the broadcast task then keeps
// draining the queue so that producers never block on it.
void WebsoketServiceLoad();

// `text` cut to at most `limit` bytes, at a character boundary, with the full length noted when
// it was cut. Any task.
std::string ClipCommandForLog(std::string_view text, std::size_t limit = kLoggedCommandBytes);

}  // namespace logic
