// The overlay server: the list of open overlay connections (WsCoons), the broadcast of an overlay
// queue to every one of them, the admission of new connections under the caps, and the handling
// of what overlays send, which turns into administrator commands. The controller runs one, fed by
// app::Chanwebsokemsg (see WebsoketServiceLoad); tests run their own. Owns its connections while
// they are listed.
//
// Threads: no thread per connection. Upgrades, connection events and the dropping of foreign
// commands run on each connection's strand (network threads); one broadcast task
// (BroadcastLoop) queues messages and paces them; each command runs the sink in a task of its own,
// at most kCommandsInFlight per connection. WsCoons and the admission counts are shared by the
// strands and the broadcast task; the broadcast works on a copy taken per message, so a
// connection listed mid-broadcast only receives the next message.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/chan.h"
#include "common/clock.h"
#include "common/http_server.h"
#include "controller/logic/WebSoketService_Connection.h"
#include "controller/model/queuing_gameplay_model.h"

namespace logic {

// The only pacing of overlay traffic: after a message is queued for one connection, the broadcast
// waits this long (clock time) before the next connection.
inline constexpr std::chrono::milliseconds kBroadcastPause{200};

// Caps on open overlay connections (handshakes in progress included). Each listed connection
// slows every overlay message by kBroadcastPause, so a few idle connections from the network
// must not be able to slow the broadcast for everyone; overlays on this machine are exempt from
// the per-address cap. Beyond a cap the upgrade is answered 503.
inline constexpr std::size_t kMaxOverlayConnections = 1000;
inline constexpr std::size_t kMaxOverlaysPerAddress = 8;

// Refusals are logged at most once per this much clock time; the next line counts the others.
inline constexpr std::chrono::seconds kRefusalLogInterval{10};

struct OverlayLimits {
  std::size_t max_connections = kMaxOverlayConnections;
  std::size_t max_per_address = kMaxOverlaysPerAddress;  // for addresses other than loopback
};

class OverlayServer : public std::enable_shared_from_this<OverlayServer> {
 public:
  // Runs one administrator command; called in a task of its own per command.
  using CommandSink = std::function<void(const model::QueuingGameplayWebsoketDataModel&)>;

  static std::shared_ptr<OverlayServer> Create(CommandSink sink, ConnectionTimeouts timeouts = {},
                                               OverlayLimits limits = {});

  // Serves "/ws" on every listener of `routes`. Any task, once.
  void Register(common::RouteTable& routes);

  // The broadcast task: delivers each message of `source`, in order, until it is closed.
  void BroadcastLoop(common::Chan<std::string>& source);
  // Queues `message` on every connection listed now, oldest first, pausing after each; waits
  // while a connection's queue is full and skips a connection that ends meanwhile. Called by
  // the broadcast task only.
  void Broadcast(const std::string& message);

  // The upgrade handler behind "/ws": admits the connection under the caps or answers 503, then
  // starts its handshake. Called on the socket's strand by the HTTP core; never blocks.
  void ServeOverlay(boost::asio::ip::tcp::socket socket, common::HttpRequest request);

  // A copy of WsCoons, oldest first. Any task.
  std::vector<std::shared_ptr<Connection>> Connections() const;
  // Commands handed to the sink, commands refused because the overlay is not local, and
  // upgrades refused by the caps.
  std::uint64_t CommandsDispatched() const { return commands_dispatched_.load(); }
  std::uint64_t CommandsDropped() const { return commands_dropped_.load(); }
  std::uint64_t ConnectionsRefused() const { return connections_refused_.load(); }

 private:
  // What the server keeps about one connection besides the connection itself; strand only.
  struct Peer;

  OverlayServer(CommandSink sink, ConnectionTimeouts timeouts, OverlayLimits limits);

  // Takes a place under the caps for `address`; false, with the reason, when a cap is reached.
  bool Admit(const boost::asio::ip::address& address, std::string& refusal);
  void Release(const boost::asio::ip::address& address);
  void Refuse(boost::asio::ip::tcp::socket socket, const common::HttpRequest& request, const std::string& refusal);

  Connection::Events EventsFor(std::shared_ptr<Peer> peer);
  // Returns the number of connections now listed.
  std::size_t List(const std::shared_ptr<Connection>& conn);
  void Unlist(const std::shared_ptr<Connection>& conn);
  bool Received(const std::shared_ptr<Connection>& conn, Peer& peer, std::string message);
  void DispatchCommand(const std::shared_ptr<Connection>& conn, std::string message);

  const CommandSink sink_;             // written once at construction
  const ConnectionTimeouts timeouts_;  // written once at construction
  const OverlayLimits limits_;         // written once at construction
  std::atomic<std::uint64_t> commands_dispatched_{0};
  std::atomic<std::uint64_t> commands_dropped_{0};
  std::atomic<std::uint64_t> connections_refused_{0};

  mutable std::mutex WsCoonsMutex;
  std::vector<std::shared_ptr<Connection>> WsCoons;  // guarded by WsCoonsMutex; oldest first

  std::mutex admission_mutex_;
  std::size_t admitted_ = 0;                                   // guarded by admission_mutex_
  std::map<boost::asio::ip::address, std::size_t> per_address_;  // guarded by admission_mutex_; not loopback
  std::uint64_t refusals_unlogged_ = 0;                        // guarded by admission_mutex_
  common::Clock::time_point last_refusal_log_{};               // guarded by admission_mutex_
};

}  // namespace logic
