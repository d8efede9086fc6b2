// A real overlay for the overlay server's tests and benchmark: a Boost.Beast WebSocket client that
// connects to "/ws", collects every message it receives with its arrival time, and can send text
// or binary frames, close politely or vanish. Each client runs its own I/O thread; the test
// thread calls the public methods.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/chan.h"
#include "common/signal.h"

namespace overlay_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Millis = std::chrono::milliseconds;

struct Received {
  std::string text;
  bool binary = false;
  std::chrono::steady_clock::time_point at;
};

class OverlayClient {
 public:
  // Connects and upgrades (throws beast::system_error on failure). An empty `origin` sends no
  // Origin header. With `reading` false the client never reads, like a peer that hung.
  OverlayClient(const std::string& host, unsigned short port, std::string origin = "", bool reading = true)
      : work_(asio::make_work_guard(ioc_)) {
    tcp::resolver resolver(ioc_);
    beast::get_lowest_layer(ws_).connect(resolver.resolve(host, std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws_.handshake(host + ":" + std::to_string(port), "/ws");
    local_ = beast::get_lowest_layer(ws_).socket().local_endpoint();
    if (reading) ReadNext();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~OverlayClient() {
    Vanish();
    work_.reset();
    thread_.join();
  }

  std::optional<Received> Next(Millis timeout = Millis(3000)) { return received_.take_for(timeout); }
  std::size_t Pending() const { return received_.size(); }

  beast::error_code Send(std::string data, bool binary = false) {
    return Run([this, data = std::make_shared<std::string>(std::move(data)), binary](auto done) {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(*data), [data, done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  // The closing handshake; returns once the server has answered (or the read ended).
  void Close() {
    Run([this](auto done) {
      ws_.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); });
    });
    ended_.wait_for(Millis(5000));
  }

  // Drops the TCP connection without a WebSocket close.
  void Vanish() {
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  // True once the server ended the connection (or it was closed here).
  bool WaitEnded(Millis timeout) { return ended_.wait_for(timeout); }
  tcp::endpoint Local() const { return local_; }

 private:
  void ReadNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return ended_.fire();
      received_.put({beast::buffers_to_string(buffer_.data()), ws_.got_binary(), std::chrono::steady_clock::now()});
      buffer_.consume(buffer_.size());
      ReadNext();
    });
  }

  // Runs `start(done)` on the I/O thread and waits for done(ec).
  template <class Start>
  beast::error_code Run(Start start) {
    auto promise = std::make_shared<std::promise<beast::error_code>>();
    auto result = promise->get_future();
    asio::post(ioc_, [start, promise]() mutable {
      start([promise](beast::error_code ec) { promise->set_value(ec); });
    });
    return result.get();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};  // I/O thread only, after construction
  beast::flat_buffer buffer_;                      // I/O thread only
  tcp::endpoint local_;                            // written once in the constructor
  common::Chan<Received> received_{1 << 16};
  common::Signal ended_;
  std::thread thread_;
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
