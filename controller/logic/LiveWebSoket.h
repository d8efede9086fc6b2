// ReconnectingClient keeps one connection to a live-data source alive: it dials a ws:// address,
// reads the source's messages in one task and hands each to onMessage in arrival order, and
// after a break dials again with exponential back-off and jitter, up to a fixed number of
// attempts per outage. The live sources create one client each; any task may call Connect,
// Close and State. The client owns its connection, its read task and its reconnect task.
//
// Design: the socket lives on a strand of the process network context and is driven by blocking
// tasks that await one asynchronous operation at a time (dial, read, close) against a deadline
// on common::Clock, so every time-out is testable on the manual clock. Per client at most one
// task is parked at a time: the read task while connected, the reconnect task during an outage.
// `mu` guards only the handle and the flags; dials, reads and the closing handshake run outside
// it, and Close aborts a dial in flight, so a source that accepts TCP but never answers the
// upgrade holds up neither Close nor the retries. Text and binary messages are read alike: a text
// message that is not UTF-8 (a nickname cut mid-character) arrives as sent instead of failing the
// connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/chan.h"
#include "common/clock.h"
#include "common/signal.h"
#include "common/status.h"

namespace logic {

// Back-off: the base delay doubles per attempt up to this cap, then varies by ±25 %.
inline constexpr std::chrono::seconds kMaxReconnectDelay{30};
// A source that sends nothing for this long counts as broken and is dialled again.
inline constexpr std::chrono::minutes kReadDeadline{30};
// Resolving, connecting and the WebSocket upgrade together must finish within this time.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// The closing handshake Close starts gets this long before the socket is closed regardless.
inline constexpr std::chrono::seconds kCloseWriteDeadline{5};
// Largest message read from a source; a larger one breaks the connection (close code 1009) and
// the client dials again.
inline constexpr std::size_t kMaxLiveMessage = 16 << 20;

// The delay before attempt `attempt` (0-based) of an outage: base × 2^attempt, at most
// kMaxReconnectDelay, then shifted by (u − 0.5) × delay/2 for u drawn from [0, 1).
common::Clock::duration ReconnectDelay(std::chrono::milliseconds base, int attempt, double u);

class LiveLink;  // one WebSocket connection (LiveWebSoket.cpp)

struct ReconnectingClientOptions {
  int maxReconnectAttempts = 10;
  std::chrono::milliseconds reconnectDelay{std::chrono::seconds(2)};
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  // Each callback is optional. onConnected, onDisconnected and onError run as tasks of their own;
  // onMessage runs in the read task, so one source's messages arrive in order, one at a time,
  // and the next read waits until it returns.
  std::function<void()> onConnected;
  std::function<void()> onDisconnected;
  std::function<void(const common::Status&)> onError;
  std::function<void(std::string)> onMessage;
};

// What the diagnostics page shows of a client.
struct ReconnectingClientState {
  bool connected = false;
  int attempt = 0;       // dial attempts of the current outage (0 while connected)
  int maxAttempts = 0;
  bool gaveUp = false;   // the attempts of an outage ran out: the client stays silent
  bool closed = false;   // Close was called
  std::uint64_t messages = 0;  // messages handed to onMessage (or logged) so far
};

class ReconnectingClient : public std::enable_shared_from_this<ReconnectingClient> {
 public:
  static std::shared_ptr<ReconnectingClient> Create(std::string url, ReconnectingClientOptions options);
  ReconnectingClient(const ReconnectingClient&) = delete;
  ReconnectingClient& operator=(const ReconnectingClient&) = delete;

  // Dials once; no error (and nothing done) when already connected. On success starts the read
  // task, logs "WebSocket连接成功" and starts onConnected. Fails with the dial error, or when Close
  // has been called. Any task; blocks for at most the handshake time-out.
  common::Status Connect();

  // Stops reading and reconnecting for good and aborts a dial in flight; when connected, sends a
  // close message with status 1000 (within kCloseWriteDeadline), closes the connection, logs
  // "WebSocket连接已关闭" and starts onDisconnected. Returns the result of the close message.
  // Idempotent; any task, the client's own callbacks included.
  common::Status Close();

  ReconnectingClientState State() const;
  const std::string& Url() const { return url; }

 private:
  ReconnectingClient(std::string url, ReconnectingClientOptions options);

  void ReadMessages(std::shared_ptr<LiveLink> link);
  void HandleDisconnect(const std::shared_ptr<LiveLink>& link);
  void Reconnect();
  // Runs `fn` as a task of its own when set.
  void Notify(const std::function<void()>& fn);
  void NotifyError(const common::Status& error);

  const std::string url;
  const ReconnectingClientOptions options_;

  mutable std::mutex mu;
  std::shared_ptr<LiveLink> conn;                 // guarded by mu
  bool isConnected = false;                       // guarded by mu
  std::vector<std::shared_ptr<LiveLink>> dialing_;  // guarded by mu: dials in flight, aborted by Close
  bool reconnecting_ = false;                     // guarded by mu: a reconnect task runs
  std::uint64_t outage_ = 0;                      // guarded by mu: breaks so far; a new one restarts the count
  int attempt_ = 0;                               // guarded by mu
  bool gaveUp_ = false;                           // guarded by mu
  std::uint64_t messages_ = 0;                    // guarded by mu

  // A signal at each break, never waited for; a full queue keeps the signal already there.
  common::Chan<char> reconnectCh{1};
  // Fired by Close: ends the read and reconnect tasks and any back-off wait.
  common::Signal stopCh;
};

}  // namespace logic
