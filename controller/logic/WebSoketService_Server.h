// The overlay server: the list of open overlay connections (WsCoons), the broadcast of an overlay
// queue to every one of them, and the connection handler behind "/ws", which turns what an overlay
// sends into administrator commands. The controller runs one, fed by app::Chanwebsokemsg (see
// WebsoketServiceLoad); tests run their own. Owns its connections while they are listed.
//
// Threads: a handler task per connection (ServeOverlay, called by the HTTP core), one broadcast
// task (BroadcastLoop), and per command a task that runs the sink. WsCoons is shared by the
// handlers and the broadcast task; the broadcast works on a copy taken per message, so a
// connection listed mid-broadcast only receives the next message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/chan.h"
#include "common/http_server.h"
#include "controller/logic/WebSoketService_Connection.h"
#include "controller/model/queuing_gameplay_model.h"

// The only pacing of overlay traffic: after a message is queued for one connection, the broadcast
// waits this long (clock time) before the next connection.
inline constexpr std::chrono::milliseconds kBroadcastPause{200};

class OverlayServer : public std::enable_shared_from_this<OverlayServer> {
 public:
  // Runs one administrator command; called in a task of its own per command.
  using CommandSink = std::function<void(const model::QueuingGameplayWebsoketDataModel&)>;

  static std::shared_ptr<OverlayServer> Create(CommandSink sink, ConnectionTimeouts timeouts = {});

  // Serves "/ws" on every listener of `routes`. Any task, once.
  void Register(common::RouteTable& routes);

  // The broadcast task: delivers each message of `source`, in order, until it is closed.
  void BroadcastLoop(common::Chan<std::string>& source);
  // Queues `message` on every connection listed now, oldest first, pausing after each; skips a
  // connection that ends meanwhile. Called by the broadcast task only.
  void Broadcast(const std::string& message);

  // Connection handler: upgrades, lists the connection, handles what it sends until it ends,
  // then unlists it. One task per upgrade request.
  void ServeOverlay(boost::asio::ip::tcp::socket socket, common::HttpRequest request);

  // A copy of WsCoons, oldest first. Any task.
  std::vector<std::shared_ptr<Connection>> Connections() const;
  // Commands handed to the sink, and commands refused because the overlay is not local.
  std::uint64_t CommandsDispatched() const { return commands_dispatched_.load(); }
  std::uint64_t CommandsDropped() const { return commands_dropped_.load(); }

 private:
  OverlayServer(CommandSink sink, ConnectionTimeouts timeouts);

  // Returns the number of connections now listed.
  std::size_t List(const std::shared_ptr<Connection>& conn);
  void Unlist(const std::shared_ptr<Connection>& conn);
  // Reads until the connection ends; commands run only when `local` (see IsLocalOverlay).
  void HandleMessages(Connection& conn, bool local, const std::string& origin);
  void DispatchCommand(const std::string& message);

  const CommandSink sink_;             // written once at construction
  const ConnectionTimeouts timeouts_;  // written once at construction
  std::atomic<std::uint64_t> commands_dispatched_{0};
  std::atomic<std::uint64_t> commands_dropped_{0};

  mutable std::mutex WsCoonsMutex;
  std::vector<std::shared_ptr<Connection>> WsCoons;  // guarded by WsCoonsMutex; oldest first
};
