// The -addr option taken apart: "host:port", "[v6]:port" or ":port" (every interface). main uses it
// to bind; the request guard uses the bound form to recognise requests meant for this editor.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"

namespace editor {

struct ListenAddress {
  std::string host;   // as written, without brackets; empty for every interface
  std::string ip;     // what to bind: host resolved ("localhost" -> 127.0.0.1, empty -> 0.0.0.0)
  std::uint16_t port = 0;
};

common::Status ParseListenAddress(const std::string& addr, ListenAddress& out);

// "ip:port", with brackets around an IPv6 address: how the page's address is written.
std::string HostPort(const std::string& host, std::uint16_t port);

}  // namespace editor
