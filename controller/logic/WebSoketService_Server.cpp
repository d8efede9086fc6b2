#include "controller/logic/WebSoketService_Server.h"

#include <algorithm>
#include <utility>

#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/logic/WebSoketService.h"
#include "controller/logic/WebSoketService_Trust.h"

namespace logic {

namespace http = boost::beast::http;

namespace {

// How much of a refused page's Origin goes into the log.
constexpr std::size_t kLoggedOriginLength = 120;

std::string Describe(const Connection& conn, const std::string& origin) {
  std::string text = conn.Peer().address().to_string() + ":" + std::to_string(conn.Peer().port());
  if (!origin.empty()) text += " (origin " + origin + ")";
  return text;
}

std::string OriginOf(const common::HttpRequest& request) {
  auto it = request.find(http::field::origin);
  return it == request.end() ? std::string() : ClipCommandForLog(it->value(), kLoggedOriginLength);
}

// Tells the connection its command has finished however the sink leaves.
struct CommandDoneGuard {
  std::shared_ptr<Connection> conn;
  std::size_t bytes;
  ~CommandDoneGuard() { conn->CommandDone(bytes); }
};

}  // namespace

struct OverlayServer::Peer {
  boost::asio::ip::address address;
  bool local = false;      // may send commands (see IsLocalOverlay)
  std::string origin;      // the page's Origin, clipped for the log
  std::uint64_t dropped = 0;  // commands dropped because the overlay is not local
};

std::shared_ptr<OverlayServer> OverlayServer::Create(CommandSink sink, ConnectionTimeouts timeouts,
                                                     OverlayLimits limits) {
  return std::shared_ptr<OverlayServer>(new OverlayServer(std::move(sink), timeouts, limits));
}

OverlayServer::OverlayServer(CommandSink sink, ConnectionTimeouts timeouts, OverlayLimits limits)
    : sink_(std::move(sink)), timeouts_(timeouts), limits_(limits) {}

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
  auto shared = std::make_shared<const std::string>(message);  // one copy for every connection
  for (const auto& conn : Connections()) {
    if (!conn->WriteMessage(shared).ok()) continue;  // ended meanwhile: nothing to pace
    common::Clock::sleep_for(kBroadcastPause);
  }
}

void OverlayServer::ServeOverlay(boost::asio::ip::tcp::socket socket, common::HttpRequest request) {
  boost::beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return;  // the client left before we got here
  std::string refusal;
  if (!Admit(endpoint.address(), refusal)) return Refuse(std::move(socket), request, refusal);
  auto peer = std::make_shared<Peer>();
  peer->address = endpoint.address();
  peer->local = IsLocalOverlay(endpoint.address(), request);
  peer->origin = OriginOf(request);
  Connection::InitConnection(std::move(socket), request, endpoint, timeouts_, EventsFor(std::move(peer)));
}

Connection::Events OverlayServer::EventsFor(std::shared_ptr<Peer> peer) {
  auto self = shared_from_this();
  Connection::Events events;
  events.opened = [self](const std::shared_ptr<Connection>& conn) { common::Print(std::to_string(self->List(conn))); };
  events.received = [self, peer](const std::shared_ptr<Connection>& conn, std::string message) {
    return self->Received(conn, *peer, std::move(message));
  };
  events.ended = [self, peer](const std::shared_ptr<Connection>& conn, bool was_open) {
    if (was_open) {
      common::PrintRaw("关闭");
      self->Unlist(conn);
    }
    if (peer->dropped > 1) {
      common::LogLine("overlay commands dropped in all: " + std::to_string(peer->dropped) + " from " +
                      Describe(*conn, peer->origin));
    }
    self->Release(peer->address);
  };
  return events;
}

bool OverlayServer::Admit(const boost::asio::ip::address& address, std::string& refusal) {
  const bool per_address = !IsLoopbackPeer(address);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(admission_mutex_);
    auto it = per_address_.find(address);
    const std::size_t from_address = it == per_address_.end() ? 0 : it->second;
    if (admitted_ >= limits_.max_connections) {
      refusal = "overlay connections full (" + std::to_string(limits_.max_connections) + " open)";
    } else if (per_address && from_address >= limits_.max_per_address) {
      refusal = "too many overlay connections from this address (" + std::to_string(limits_.max_per_address) + " open)";
    } else {
      ++admitted_;
      if (per_address) ++per_address_[address];
      return true;
    }
    ++connections_refused_;
    const auto now = common::Clock::now();
    if (last_refusal_log_ != common::Clock::time_point{} && now - last_refusal_log_ < kRefusalLogInterval) {
      ++refusals_unlogged_;
      return false;
    }
    line = "overlay connection from " + address.to_string() + " refused with 503: " + refusal;
    if (refusals_unlogged_ > 0) line += "; " + std::to_string(refusals_unlogged_) + " more refused since the last report";
    refusals_unlogged_ = 0;
    last_refusal_log_ = now;
  }
  common::LogLine(line);
  return false;
}

void OverlayServer::Release(const boost::asio::ip::address& address) {
  std::lock_guard<std::mutex> lock(admission_mutex_);
  --admitted_;
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

void OverlayServer::Refuse(boost::asio::ip::tcp::socket socket, const common::HttpRequest& request,
                           const std::string& refusal) {
  common::SendAndClose(std::move(socket),
                       common::MakeResponse(request, http::status::service_unavailable, refusal + "\n",
                                            "text/plain; charset=utf-8"));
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

bool OverlayServer::Received(const std::shared_ptr<Connection>& conn, Peer& peer, std::string message) {
  if (peer.local) {
    DispatchCommand(conn, std::move(message));
    return true;
  }
  ++commands_dropped_;
  // Logged once per connection: a foreign page may send as fast as it likes.
  if (peer.dropped++ == 0) {
    common::LogLine("overlay command dropped, not a local overlay: " + Describe(*conn, peer.origin) + ": " +
                    ClipCommandForLog(message));
  }
  return false;
}

void OverlayServer::DispatchCommand(const std::shared_ptr<Connection>& conn, std::string message) {
  ++commands_dispatched_;
  const std::size_t bytes = message.size();
  bool started = common::spawn([sink = sink_, conn, message = std::move(message)]() mutable {
    CommandDoneGuard done{conn, message.size()};
    model::QueuingGameplayWebsoketDataModel command;
    // What decoded before the error still counts; the rest stays zero.
    if (!common::DecodeJson(message, command).ok()) common::Print("解析失败");
    std::string().swap(message);  // the record holds what the command needs
    sink(command);
  });
  // Refused by a full pool (which logged it): the command is lost, but the connection reads on.
  if (!started) conn->CommandDone(bytes);
}

}  // namespace logic
