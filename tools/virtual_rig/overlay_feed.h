// Follows the controller's overlay server as an overlay page would: connects to the WebSocket URL,
// hands every message it receives to `message`, and when the connection fails or ends says so
// through `link` and tries again a second later, for as long as the rig runs. Started once by
// main; runs in one long-lived task (the rig holds a single such connection).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/status.h"

namespace virtual_rig {

inline constexpr auto kOverlayRetry = std::chrono::seconds(1);
// Largest overlay message taken; a larger one ends the connection, which is then made again.
inline constexpr std::size_t kOverlayMessageLimit = 4 << 20;

struct OverlayTarget {
  std::string host, port, path, url;
};

// ws://host:port/path; an empty path or "/" means the overlay server's "/ws".
common::Status ParseOverlayUrl(const std::string& url, OverlayTarget* target);

void StartOverlayFeed(OverlayTarget target, std::function<void(const std::string&)> message,
                      std::function<void(bool up)> link);

}  // namespace virtual_rig
