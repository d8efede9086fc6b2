#include "tools/virtual_rig/overlay_feed.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "common/clock.h"
#include "common/task.h"

namespace virtual_rig {

namespace asio = boost::asio;
namespace beast = boost::beast;

common::Status ParseOverlayUrl(const std::string& url, OverlayTarget* target) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "ws") || parsed->host().empty()) {
    return common::Status::Error("--overlay wants ws://host:port/path, got " + url);
  }
  target->url = url;
  target->host = std::string(parsed->host());
  target->port = parsed->has_port() ? std::string(parsed->port()) : "80";
  target->path = std::string(parsed->encoded_path());
  if (target->path.empty() || target->path == "/") target->path = "/ws";
  return common::Status::OK();
}

namespace {

// One connection, until it fails or ends. Blocking: this task's own context and socket.
void FollowOnce(const OverlayTarget& target, const std::function<void(const std::string&)>& message,
                const std::function<void(bool)>& link) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(target.host, target.port, ec);
  if (ec) return;
  asio::connect(ws.next_layer(), endpoints, ec);
  if (ec) return;
  ws.read_message_max(kOverlayMessageLimit);
  ws.handshake(target.host + ":" + target.port, target.path, ec);
  if (ec) return;
  link(true);
  beast::flat_buffer buffer;
  for (;;) {
    ws.read(buffer, ec);
    if (ec) break;
    message(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
  link(false);
}

}  // namespace

void StartOverlayFeed(OverlayTarget target, std::function<void(const std::string&)> message,
                      std::function<void(bool up)> link) {
  common::spawn_long_lived("overlay feed", "follows the controller's overlay server with a blocking WebSocket",
                           [target, message, link] {
                             for (;;) {
                               FollowOnce(target, message, link);
                               common::Clock::sleep_for(kOverlayRetry);
                             }
                           });
}

}  // namespace virtual_rig
