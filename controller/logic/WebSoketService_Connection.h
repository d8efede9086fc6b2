// One open overlay connection: the upgraded WebSocket, a queue of received messages for its
// handler, a queue of messages to write, and the close signal that ends all three tasks serving it.
// Created by the connection handler task; its read and write tasks run on the task pool; the
// handler reads from it, the broadcast task writes to it, and any of them may Close it.
//
// Design: each connection is served by three blocking tasks, but a WebSocket allows one read
// and one write in flight at once only if every operation on it (including Beast's automatic
// pongs, close replies and timers) runs on one strand. So the tasks never touch the stream
// themselves: each I/O step is started on the stream's strand (the executor of the socket the
// HTTP core hands over) and the task waits for its completion. The close signal also closes both
// queues, so a task waiting to put or take wakes at once.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "common/chan.h"
#include "common/signal.h"
#include "common/status.h"

// Received messages waiting for the handler, and messages waiting to be written. A full inChan
// makes the read task wait (the browser's further frames stay in the socket buffers); a full
// outChan makes the broadcast task wait until the browser reads or the connection ends.
inline constexpr std::size_t kConnectionQueueCapacity = 1000;

// Largest message an overlay may send; a larger one ends its connection (close code 1009).
inline constexpr std::size_t kMaxIncomingMessage = 1 << 20;

using OverlayStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct ConnectionTimeouts {
  // Opening and closing handshakes must finish within this time.
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  // A peer that sends nothing, not even the pong to the ping sent halfway, for this long is
  // dropped: this frees a vanished overlay and one that stopped reading, which would otherwise
  // hold up the broadcast for good. Browsers answer pings on their own.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

// Answers the upgrade request on `socket`, whose executor must be a strand (the HTTP core hands
// over such sockets). nullptr when the handshake fails; the client has then had its answer.
// Called by the handler task; waits for the handshake.
std::unique_ptr<OverlayStream> UpgradeOverlay(boost::asio::ip::tcp::socket socket,
                                              const boost::beast::http::request<boost::beast::http::string_body>& request,
                                              const ConnectionTimeouts& timeouts);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes an upgraded stream and the browser's address, and starts the read and write tasks.
  // Never fails. Called by the handler task.
  static std::shared_ptr<Connection> InitConnection(std::unique_ptr<OverlayStream> wsConn,
                                                    boost::asio::ip::tcp::endpoint peer);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Next received message; the error "connection is closeed" once the connection has ended and
  // every message received before the end has been returned. Called by the handler task.
  common::Status ReadMessage(std::string& message);

  // Queues a message for the write task; waits while outChan is full. Fails once the connection
  // has ended, and the message is not sent. Called by the broadcast task.
  common::Status WriteMessage(std::string message);

  // Closes the network connection and gives the close signal. Idempotent; any task.
  void Close();

  bool IsClosed() const;
  std::size_t PendingWrites() const { return outChan.size(); }
  // The browser's address and port, recorded at the upgrade.
  const boost::asio::ip::tcp::endpoint& Peer() const { return peer_; }

 private:
  Connection(std::unique_ptr<OverlayStream> wsConn, boost::asio::ip::tcp::endpoint peer);

  void ReadLoop();
  void WriteLoop();
  // One I/O step on the stream's strand; the calling task waits for its result.
  boost::beast::error_code ReadFrame(std::string& message);
  boost::beast::error_code WriteFrame(const std::string& message);

  // Used only from its strand, by the operations started in ReadFrame, WriteFrame and Close.
  std::unique_ptr<OverlayStream> wsConnect;
  common::Chan<std::string> inChan{kConnectionQueueCapacity};
  common::Chan<std::string> outChan{kConnectionQueueCapacity};
  common::Signal closeChan;  // fired once, under mutex
  mutable std::mutex mutex;
  bool isClosed = false;  // guarded by mutex
  const boost::asio::ip::tcp::endpoint peer_;  // written once at construction
};
