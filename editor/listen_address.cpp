#include "editor/listen_address.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>

#include "common/net.h"

namespace editor {
namespace {

common::Status Resolve(const std::string& host, std::string& ip) {
  if (host.empty()) {
    ip = "0.0.0.0";
    return common::Status::OK();
  }
  if (host == "localhost") {
    ip = "127.0.0.1";
    return common::Status::OK();
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    ip = address.to_string();
    return common::Status::OK();
  }
  boost::asio::ip::tcp::resolver resolver(common::NetContext());
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return common::Status::Error("lookup " + host + ": " + (ec ? ec.message() : "no address"));
  ip = results.begin()->endpoint().address().to_string();
  return common::Status::OK();
}

}  // namespace

common::Status ParseListenAddress(const std::string& addr, ListenAddress& out) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return common::Status::Error("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return common::Status::Error("address " + addr + ": invalid port");
  out.host = host;
  out.port = static_cast<std::uint16_t>(value);
  return Resolve(host, out.ip);
}

std::string HostPort(const std::string& host, std::uint16_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace editor
