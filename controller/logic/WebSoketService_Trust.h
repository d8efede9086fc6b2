// Decides whether an overlay connection may send administrator commands. Every connection is
// served and receives broadcasts, but commands change viewers' scores and the queue, so only
// overlays running on this machine may send them: a loopback peer whose page is local too.
// Pure functions; any task may call them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string_view>

#include "common/http_server.h"

namespace logic {

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool IsLoopbackPeer(const boost::asio::ip::address& peer);

// True for a page origin that is this machine: "null", "file://", or http(s) on localhost,
// 127.0.0.1 or [::1] with an optional port. Scheme and host letters may be in any case.
bool IsLocalOrigin(std::string_view origin);

// The peer is loopback and the upgrade request carries no Origin header or exactly one local one.
// Non-browser clients (tools, scripts on this machine) send no Origin at all.
bool IsLocalOverlay(const boost::asio::ip::address& peer, const common::HttpRequest& upgrade);

}  // namespace logic
