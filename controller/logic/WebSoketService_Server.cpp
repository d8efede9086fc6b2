#include "controller/logic/WebSoketService_Server.h"

#include <algorithm>
#include <utility>

#include "common/clock.h"
#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/logic/WebSoketService_Trust.h"

namespace {

// How much of a refused page's Origin goes into the log.
constexpr std::size_t kLoggedOriginLength = 120;

std::string Describe(const Connection& conn, const std::string& origin) {
  std::string text = conn.Peer().address().to_string() + ":" + std::to_string(conn.Peer().port());
  if (!origin.empty()) text += " (origin " + origin.substr(0, kLoggedOriginLength) + ")";
  return text;
}

std::string OriginOf(const common::HttpRequest& request) {
  auto it = request.find(boost::beast::http::field::origin);
  return it == request.end() ? std::string() : std::string(it->value());
}

}  // namespace

std::shared_ptr<OverlayServer> OverlayServer::Create(CommandSink sink, ConnectionTimeouts timeouts) {
  return std::shared_ptr<OverlayServer>(new OverlayServer(std::move(sink), timeouts));
}

OverlayServer::OverlayServer(CommandSink sink, ConnectionTimeouts timeouts)
    : sink_(std::move(sink)), timeouts_(timeouts) {}

void OverlayServer::Register(common::RouteTable& routes) {
  routes.HandleUpgrade("/ws", [self = shared_from_this()](boost::asio::ip::tcp::socket socket,
                                                           common::HttpRequest request) {
    self->ServeOverlay(std::move(socket), std::move(request));
  });
}

void OverlayServer::BroadcastLoop(common::Chan<std::string>& source) {
  while (auto message = source.take()) Broadcast(*message);
}

void OverlayServer::Broadcast(const std::string& message) {
  for (const auto& conn : Connections()) {
    if (!conn->WriteMessage(message).ok()) continue;  // ended meanwhile: nothing to pace
    common::Clock::sleep_for(kBroadcastPause);
  }
}

void OverlayServer::ServeOverlay(boost::asio::ip::tcp::socket socket, common::HttpRequest request) {
  boost::beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return;  // the client left before we got here
  const bool local = IsLocalOverlay(peer.address(), request);
  auto ws = UpgradeOverlay(std::move(socket), request, timeouts_);
  if (!ws) return;  // the WebSocket layer has answered the client
  auto conn = Connection::InitConnection(std::move(ws), peer);
  common::Print(std::to_string(List(conn)));
  HandleMessages(*conn, local, OriginOf(request));
  conn->Close();
  common::PrintRaw("关闭");
  Unlist(conn);
}

std::vector<std::shared_ptr<Connection>> OverlayServer::Connections() const {
  std::lock_guard<std::mutex> lock(WsCoonsMutex);
  return WsCoons;
}

std::size_t OverlayServer::List(const std::shared_ptr<Connection>& conn) {
  std::lock_guard<std::mutex> lock(WsCoonsMutex);
  WsCoons.push_back(conn);
  return WsCoons.size();
}

void OverlayServer::Unlist(const std::shared_ptr<Connection>& conn) {
  std::lock_guard<std::mutex> lock(WsCoonsMutex);
  WsCoons.erase(std::remove(WsCoons.begin(), WsCoons.end(), conn), WsCoons.end());
}

void OverlayServer::HandleMessages(Connection& conn, bool local, const std::string& origin) {
  std::uint64_t dropped = 0;
  std::string message;
  while (conn.ReadMessage(message).ok()) {
    if (local) {
      DispatchCommand(message);
      continue;
    }
    // Logged once per connection: a foreign page may send as fast as it likes.
    if (dropped++ == 0) common::LogLine("overlay command dropped, not a local overlay: " + Describe(conn, origin));
    ++commands_dropped_;
  }
  if (dropped > 1) {
    common::LogLine("overlay commands dropped in all: " + std::to_string(dropped) + " from " + Describe(conn, origin));
  }
}

void OverlayServer::DispatchCommand(const std::string& message) {
  model::QueuingGameplayWebsoketDataModel command;
  // What decoded before the error still counts; the rest stays zero.
  if (!common::DecodeJson(message, command).ok()) common::Print("解析失败");
  ++commands_dispatched_;
  common::spawn([sink = sink_, command = std::move(command)] { sink(command); });
}
