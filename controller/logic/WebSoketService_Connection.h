// One open overlay connection: the upgraded WebSocket, the queue of messages to write, the gate
// on commands in flight, and its closed state. Created on the socket's strand by the upgrade
// handler; the broadcast task queues messages on it, command tasks report back to it, and any
// task may Close it. Owns its stream; reports to its owner through Events.
//
// Design: a connection costs memory, not threads. Every operation on the stream (handshake, read,
// write, Beast's pings, close replies and timers) runs on the socket's strand, one read and one
// write in flight at most. Reading pauses while kCommandsInFlight commands run or
// kMaxIncomingBytesHeld bytes of them are held, so a fast sender waits in its own socket
// buffers. The outgoing queue is a Chan: the broadcast task blocks in put while it is full, and
// the strand drains it with try_take, one frame at a time.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/chan.h"
#include "common/status.h"

namespace logic {

// Messages waiting to be written. A full queue makes the broadcast task wait until the browser
// reads or the connection ends.
inline constexpr std::size_t kConnectionQueueCapacity = 1000;

// Largest message an overlay may send; a larger one ends its connection (close code 1009).
inline constexpr std::size_t kMaxIncomingMessage = 1 << 20;

// Commands of one connection that may run at once; while this many run the connection reads no
// further messages.
inline constexpr std::size_t kCommandsInFlight = 4;

// Bytes of commands received and not yet finished that one connection may hold; at this much the
// connection reads no further messages. One message may take it past the mark, so a connection
// holds less than this plus kMaxIncomingMessage.
inline constexpr std::size_t kMaxIncomingBytesHeld = 1 << 20;

using OverlayStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using OutgoingMessage = std::shared_ptr<const std::string>;  // shared by every connection it goes to

struct ConnectionTimeouts {
  // Opening and closing handshakes must finish within this time.
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  // A peer that sends nothing, not even the pong to the ping sent halfway, for this long is
  // dropped: this frees a vanished overlay and one that stopped reading, which would otherwise
  // hold up the broadcast for good. Browsers answer pings on their own.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What a connection tells its owner; each runs on the connection's strand and must not block.
  struct Events {
    // The handshake succeeded: the connection is open and may be written to.
    std::function<void(const std::shared_ptr<Connection>&)> opened;
    // A received message. Returns true when it became a command: it then counts as in flight
    // (with its size) until the command calls CommandDone.
    std::function<bool(const std::shared_ptr<Connection>&, std::string)> received;
    // Exactly once, when the connection has ended; `was_open` is false when the handshake failed.
    // The connection drops its events afterwards.
    std::function<void(const std::shared_ptr<Connection>&, bool was_open)> ended;
  };

  // Takes the socket of an upgrade request (its executor must be a strand) and answers the
  // handshake; the outcome arrives as Events. Called on the socket's strand; never blocks.
  static std::shared_ptr<Connection> InitConnection(boost::asio::ip::tcp::socket socket,
                                                    const boost::beast::http::request<boost::beast::http::string_body>& request,
                                                    boost::asio::ip::tcp::endpoint peer,
                                                    const ConnectionTimeouts& timeouts, Events events);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues a message to be written; waits while the queue is full. Fails with "connection is
  // closeed" once the connection has ended, and the message is not sent. Called by the
  // broadcast task (and tests); never from the strand.
  common::Status WriteMessage(OutgoingMessage message);
  common::Status WriteMessage(std::string message);

  // A command started for a received message of `bytes` has finished. Any task.
  void CommandDone(std::size_t bytes);

  // Closes the network connection and gives the close signal; what is still queued is dropped.
  // Idempotent; any task.
  void Close();

  bool IsClosed() const;
  std::size_t PendingWrites() const { return outChan.size(); }
  // The browser's address and port, recorded at the upgrade.
  const boost::asio::ip::tcp::endpoint& Peer() const { return peer_; }

 private:
  Connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer, Events events);

  // Strand only, like the fields they use.
  void Accept(const boost::beast::http::request<boost::beast::http::string_body>& request);
  void ReadNext();
  void OnRead(boost::beast::error_code ec);
  void WriteNext();
  void Finish();

  OverlayStream wsConnect;                  // strand only
  boost::beast::flat_buffer read_buffer_;   // strand only
  Events events_;                           // strand only; cleared by Finish
  bool open_ = false;                       // strand only: handshake done
  bool finished_ = false;                   // strand only: Finish ran
  bool reading_ = false;                    // strand only: a read is in flight
  bool writing_ = false;                    // strand only: a write is in flight
  OutgoingMessage writing_message_;         // strand only: kept alive while written
  std::size_t commands_in_flight_ = 0;      // strand only
  std::size_t bytes_held_ = 0;              // strand only

  // Closing it is the close signal: it wakes a broadcast task waiting to put.
  common::Chan<OutgoingMessage> outChan{kConnectionQueueCapacity};
  mutable std::mutex mutex;
  bool isClosed = false;                       // guarded by mutex
  const boost::asio::ip::tcp::endpoint peer_;  // written once at construction
};

}  // namespace logic
