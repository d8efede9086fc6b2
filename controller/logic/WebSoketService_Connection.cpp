#include "controller/logic/WebSoketService_Connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <future>
#include <utility>

#include "common/task.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Starts `initiate(handler)` on the stream's strand and waits for the handler's error code.
// The promise is shared with the handler so that it outlives a set_value racing with our return.
template <class Initiate>
beast::error_code AwaitOnStrand(OverlayStream& ws, Initiate&& initiate) {
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto result = done->get_future();
  asio::dispatch(ws.get_executor(), [&initiate, done] {
    initiate([done](beast::error_code ec, auto&&...) { done->set_value(ec); });
  });
  return result.get();
}

}  // namespace

std::unique_ptr<OverlayStream> UpgradeOverlay(asio::ip::tcp::socket socket,
                                              const beast::http::request<beast::http::string_body>& request,
                                              const ConnectionTimeouts& timeouts) {
  // Overlay messages are small and wanted at once; without this the tail of a large one can wait
  // for the browser's delayed acknowledgement.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto ws = std::make_unique<OverlayStream>(std::move(socket));
  ws->set_option(websocket::stream_base::timeout{timeouts.handshake, timeouts.idle, true});
  ws->read_message_max(kMaxIncomingMessage);
  ws->text(true);  // everything the overlays receive is JSON text
  auto ec = AwaitOnStrand(*ws, [&](auto handler) { ws->async_accept(request, std::move(handler)); });
  if (ec) return nullptr;
  return ws;
}

Connection::Connection(std::unique_ptr<OverlayStream> wsConn, asio::ip::tcp::endpoint peer)
    : wsConnect(std::move(wsConn)), peer_(std::move(peer)) {}

std::shared_ptr<Connection> Connection::InitConnection(std::unique_ptr<OverlayStream> wsConn,
                                                       asio::ip::tcp::endpoint peer) {
  std::shared_ptr<Connection> conn(new Connection(std::move(wsConn), std::move(peer)));
  common::spawn([conn] { conn->ReadLoop(); });
  common::spawn([conn] { conn->WriteLoop(); });
  return conn;
}

common::Status Connection::ReadMessage(std::string& message) {
  auto next = inChan.take();
  if (!next) return common::Status::Error("connection is closeed");
  message = std::move(*next);
  return common::Status::OK();
}

common::Status Connection::WriteMessage(std::string message) {
  if (!outChan.put(std::move(message))) return common::Status::Error("connection is closeed");
  return common::Status::OK();
}

void Connection::Close() {
  // The socket belongs to the strand: closing it there also ends any read or write in flight.
  asio::dispatch(wsConnect->get_executor(), [self = shared_from_this()] {
    beast::get_lowest_layer(*self->wsConnect).close();
  });
  std::lock_guard<std::mutex> lock(mutex);
  if (isClosed) return;
  isClosed = true;
  closeChan.fire();
  inChan.close();
  outChan.close();
}

bool Connection::IsClosed() const {
  std::lock_guard<std::mutex> lock(mutex);
  return isClosed;
}

void Connection::ReadLoop() {
  std::string message;
  // Any read error ends the connection, the browser's own close included.
  while (!ReadFrame(message)) {
    if (!inChan.put(std::move(message))) break;
  }
  Close();
}

void Connection::WriteLoop() {
  while (auto message = outChan.take()) {
    if (closeChan.fired()) break;  // what is still queued when the connection ends is dropped
    if (WriteFrame(*message)) break;
  }
  Close();
}

beast::error_code Connection::ReadFrame(std::string& message) {
  beast::flat_buffer buffer;
  auto ec = AwaitOnStrand(*wsConnect, [&](auto handler) { wsConnect->async_read(buffer, std::move(handler)); });
  if (!ec) message = beast::buffers_to_string(buffer.data());
  return ec;
}

beast::error_code Connection::WriteFrame(const std::string& message) {
  return AwaitOnStrand(*wsConnect,
                       [&](auto handler) { wsConnect->async_write(asio::buffer(message), std::move(handler)); });
}
