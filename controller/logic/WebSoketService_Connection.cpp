#include "controller/logic/WebSoketService_Connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <utility>

namespace logic {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// A read buffer grown past this by a large message is given back once the message is taken out,
// so an idle connection holds little.
constexpr std::size_t kKeptReadBuffer = 16 * 1024;

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer, Events events)
    : wsConnect(std::move(socket)), events_(std::move(events)), peer_(std::move(peer)) {}

std::shared_ptr<Connection> Connection::InitConnection(asio::ip::tcp::socket socket,
                                                       const beast::http::request<beast::http::string_body>& request,
                                                       asio::ip::tcp::endpoint peer, const ConnectionTimeouts& timeouts,
                                                       Events events) {
  // Overlay messages are small and wanted at once; without this the tail of a large one can wait
  // for the browser's delayed acknowledgement.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  std::shared_ptr<Connection> conn(new Connection(std::move(socket), std::move(peer), std::move(events)));
  conn->wsConnect.set_option(websocket::stream_base::timeout{timeouts.handshake, timeouts.idle, true});
  conn->wsConnect.read_message_max(kMaxIncomingMessage);
  conn->wsConnect.text(true);  // everything the overlays receive is JSON text
  conn->Accept(request);
  return conn;
}

void Connection::Accept(const beast::http::request<beast::http::string_body>& request) {
  // The handshake's answer is built from the request before this returns.
  wsConnect.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
    // On failure the WebSocket layer has answered the client; a connection closed meanwhile stays closed.
    if (ec || self->finished_) return self->Close();
    self->open_ = true;
    if (self->events_.opened) self->events_.opened(self);
    self->ReadNext();
    self->WriteNext();
  });
}

common::Status Connection::WriteMessage(OutgoingMessage message) {
  if (!outChan.put(std::move(message))) return common::Status::Error("connection is closeed");
  asio::post(wsConnect.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
  return common::Status::OK();
}

common::Status Connection::WriteMessage(std::string message) {
  return WriteMessage(std::make_shared<const std::string>(std::move(message)));
}

void Connection::CommandDone(std::size_t bytes) {
  asio::post(wsConnect.get_executor(), [self = shared_from_this(), bytes] {
    --self->commands_in_flight_;
    self->bytes_held_ -= bytes;
    self->ReadNext();
  });
}

void Connection::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (isClosed) return;
    isClosed = true;
  }
  outChan.close();
  // The socket belongs to the strand: closing it there also ends any read or write in flight.
  asio::dispatch(wsConnect.get_executor(), [self = shared_from_this()] { self->Finish(); });
}

bool Connection::IsClosed() const {
  std::lock_guard<std::mutex> lock(mutex);
  return isClosed;
}

void Connection::ReadNext() {
  if (reading_ || !open_ || finished_) return;
  if (commands_in_flight_ >= kCommandsInFlight || bytes_held_ >= kMaxIncomingBytesHeld) return;  // a CommandDone resumes
  reading_ = true;
  wsConnect.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->OnRead(ec);
  });
}

void Connection::OnRead(beast::error_code ec) {
  reading_ = false;
  // Any read error ends the connection, the browser's own close included.
  if (ec) return Close();
  std::string message = beast::buffers_to_string(read_buffer_.data());
  read_buffer_.clear();
  if (read_buffer_.capacity() > kKeptReadBuffer) read_buffer_.shrink_to_fit();
  const std::size_t bytes = message.size();
  if (events_.received && events_.received(shared_from_this(), std::move(message))) {
    ++commands_in_flight_;
    bytes_held_ += bytes;
  }
  ReadNext();
}

void Connection::WriteNext() {
  if (writing_ || !open_ || finished_) return;
  auto message = outChan.try_take();  // wakes a broadcast task waiting for room
  if (!message) return;
  writing_ = true;
  writing_message_ = std::move(*message);
  wsConnect.async_write(asio::buffer(*writing_message_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    self->writing_message_.reset();
    if (ec) return self->Close();
    self->WriteNext();
  });
}

void Connection::Finish() {
  finished_ = true;
  beast::get_lowest_layer(wsConnect).close();
  // Dropping the events breaks the reference from the connection back to its owner.
  Events events = std::move(events_);
  events_ = {};
  if (events.ended) events.ended(shared_from_this(), open_);
}

}  // namespace logic
