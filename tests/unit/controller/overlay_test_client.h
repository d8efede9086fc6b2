// A real overlay for the overlay server's tests and benchmark: a Boost.Beast WebSocket client that
// connects to "/ws", collects every message it receives with its arrival time, and can send text
// or binary frames, close politely or vanish. Each client runs its own I/O thread; the test
// thread calls the public methods. Its waits are in real time whatever the controller's clock does.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>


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

  // The next message received, waiting at most `timeout` of real time: the client is a peer
  // outside the controller, so its waits ignore the controller's clock.
  std::optional<Received> Next(Millis timeout = Millis(3000)) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
    Received next = std::move(received_.front());
    received_.pop_front();
    return next;
  }
  std::size_t Pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
  }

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
    WaitEnded(Millis(5000));
  }

  // Drops the TCP connection without a WebSocket close.
  void Vanish() {
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  // True once the server ended the connection (or it was closed here).
  bool WaitEnded(Millis timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return ended_; });
  }
  tcp::endpoint Local() const { return local_; }

 private:
  void ReadNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
        arrived_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back({beast::buffers_to_string(buffer_.data()), ws_.got_binary(), std::chrono::steady_clock::now()});
      }
      arrived_.notify_all();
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
  mutable std::mutex mu_;
  std::condition_variable arrived_;  // a message arrived or the connection ended
  std::deque<Received> received_;    // guarded by mu_
  bool ended_ = false;               // guarded by mu_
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
