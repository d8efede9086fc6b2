// A real overlay for the overlay server's tests and benchmarks: a Boost.Beast WebSocket client that
// connects to "/ws", collects every message it receives with its arrival time, and can send text
// or binary frames, close politely or vanish. Each client runs its own I/O thread; the test
// thread calls the public methods. Its waits are in real time whatever the controller's clock does.
// Compiled once in the test support library (tests/support/overlay_client.cpp).
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace overlay_test {

using Millis = std::chrono::milliseconds;

struct Received {
  std::string text;
  bool binary = false;
  std::chrono::steady_clock::time_point at;
};

// Where the client's connection leaves from.
struct LocalEndpoint {
  unsigned short port_ = 0;
  unsigned short port() const { return port_; }
};

class OverlayClient {
 public:
  // Connects and upgrades (throws boost::system::system_error on failure). An empty `origin`
  // sends no Origin header. With `reading` false the client never reads, like a peer that hung.
  OverlayClient(const std::string& host, unsigned short port, std::string origin = "", bool reading = true);
  ~OverlayClient();

  // The next message received, waiting at most `timeout` of real time: the client is a peer
  // outside the controller, so its waits ignore the controller's clock.
  std::optional<Received> Next(Millis timeout = Millis(3000));
  std::size_t Pending() const;

  boost::system::error_code Send(std::string data, bool binary = false);
  // The closing handshake; returns once the server has answered (or the read ended).
  void Close();
  // Drops the TCP connection without a WebSocket close.
  void Vanish();
  // True once the server ended the connection (or it was closed here).
  bool WaitEnded(Millis timeout);
  LocalEndpoint Local() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits until `done()` holds, polling; false after `timeout`.
template <class Pred>
bool WaitUntil(Pred done, Millis timeout = Millis(5000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(Millis(2));
  }
  return true;
}

}  // namespace overlay_test
