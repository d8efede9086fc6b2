#include "editor/request_guard.h"

#include <boost/asio/ip/address.hpp>

#include "editor/text_util.h"

namespace editor {
namespace {

namespace http = boost::beast::http;

bool ChangesState(const common::HttpRequest& request) {
  if (request.method() == http::verb::post) return true;
  std::string_view target(request.target().data(), request.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  return path == "/api/save" || path == "/api/start-main" || path == "/api/stop-main";
}

}  // namespace

RequestGuard::RequestGuard(const ListenAddress& address, std::uint16_t port) : port_(port) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(address.ip, ec);
  every_interface_ = !ec && ip.is_unspecified();
  for (const std::string& host : {address.host, address.ip, std::string("localhost"), std::string("127.0.0.1"), std::string("::1")}) {
    if (host.empty()) continue;
    allowed_hosts_.insert(ToLowerAscii(HostPort(host, port)));
    if (port == 80) allowed_hosts_.insert(ToLowerAscii(host.find(':') != std::string::npos ? "[" + host + "]" : host));
  }
}

bool RequestGuard::HostAllowed(std::string_view host) const {
  std::string lowered = ToLowerAscii(host);
  if (allowed_hosts_.count(lowered)) return true;
  if (!every_interface_) return false;
  std::string suffix = ":" + std::to_string(port_);
  if (!lowered.ends_with(suffix)) return false;
  std::string name = lowered.substr(0, lowered.size() - suffix.size());
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

std::optional<common::HttpResponse> RequestGuard::Check(const common::HttpRequest& request) const {
  auto host_field = request.find(http::field::host);
  std::string_view host = host_field == request.end() ? std::string_view() : std::string_view(host_field->value().data(), host_field->value().size());
  bool allowed = !host.empty() && HostAllowed(host);
  if (allowed && ChangesState(request)) {
    auto origin = request.find(http::field::origin);
    if (origin != request.end())
      allowed = ToLowerAscii(std::string_view(origin->value().data(), origin->value().size())) == "http://" + ToLowerAscii(host);
  }
  if (allowed) return std::nullopt;
  return common::MakeResponse(request, http::status::forbidden, "forbidden\n", "text/plain; charset=utf-8");
}

}  // namespace editor
