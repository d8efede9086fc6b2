#include "controller/logic/WebSoketService_Trust.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace logic {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// `rest` is what follows "scheme://" in a serialized origin: host, then an optional ":port".
// An origin never carries a path, user info or query, so anything else is refused.
bool IsLocalHostPort(std::string_view rest) {
  static constexpr std::array<std::string_view, 3> kLocalHosts = {"localhost", "127.0.0.1", "[::1]"};
  for (std::string_view host : kLocalHosts) {
    if (rest.substr(0, host.size()) != host) continue;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return true;
    if (port.front() != ':') return false;
    port.remove_prefix(1);
    return !port.empty() && port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
  }
  return false;
}

}  // namespace

bool IsLoopbackPeer(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().is_loopback();
  auto v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool IsLocalOrigin(std::string_view origin) {
  std::string lower = Lower(origin);
  if (lower == "null" || lower == "file://") return true;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (std::string_view(lower).substr(0, scheme.size()) == scheme) {
      return IsLocalHostPort(std::string_view(lower).substr(scheme.size()));
    }
  }
  return false;
}

bool IsLocalOverlay(const boost::asio::ip::address& peer, const common::HttpRequest& upgrade) {
  if (!IsLoopbackPeer(peer)) return false;
  auto origins = upgrade.equal_range(boost::beast::http::field::origin);
  auto count = std::distance(origins.first, origins.second);
  if (count == 0) return true;
  return count == 1 && IsLocalOrigin(origins.first->value());
}

}  // namespace logic
