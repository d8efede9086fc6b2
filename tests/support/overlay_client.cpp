#include "tests/unit/controller/overlay_test_client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "tests/unit/controller/overlay_test_beast.h"

namespace overlay_test {

struct OverlayClient::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(ioc)};
  websocket::stream<beast::tcp_stream> ws{ioc};  // I/O thread only, after construction
  beast::flat_buffer buffer;                     // I/O thread only
  unsigned short localPort = 0;                  // written once in the constructor
  mutable std::mutex mu;
  std::condition_variable arrived;  // a message arrived or the connection ended
  std::deque<Received> received;    // guarded by mu
  bool ended = false;               // guarded by mu
  std::thread thread;

  void ReadNext() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard<std::mutex> lock(mu);
        ended = true;
        arrived.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        received.push_back({beast::buffers_to_string(buffer.data()), ws.got_binary(), std::chrono::steady_clock::now()});
      }
      arrived.notify_all();
      buffer.consume(buffer.size());
      ReadNext();
    });
  }

  // Runs `start(done)` on the I/O thread and waits for done(ec).
  template <class Start>
  beast::error_code Run(Start start) {
    auto promise = std::make_shared<std::promise<beast::error_code>>();
    auto result = promise->get_future();
    asio::post(ioc, [start, promise]() mutable {
      start([promise](beast::error_code ec) { promise->set_value(ec); });
    });
    return result.get();
  }
};

OverlayClient::OverlayClient(const std::string& host, unsigned short port, std::string origin, bool reading)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  tcp::resolver resolver(m.ioc);
  beast::get_lowest_layer(m.ws).connect(resolver.resolve(host, std::to_string(port)));
  m.ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
  m.ws.handshake(host + ":" + std::to_string(port), "/ws");
  m.localPort = beast::get_lowest_layer(m.ws).socket().local_endpoint().port();
  if (reading) m.ReadNext();
  m.thread = std::thread([&m] { m.ioc.run(); });
}

OverlayClient::~OverlayClient() {
  Vanish();
  impl_->work.reset();
  impl_->thread.join();
}

std::optional<Received> OverlayClient::Next(Millis timeout) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mu);
  if (!m.arrived.wait_for(lock, timeout, [&] { return !m.received.empty(); })) return std::nullopt;
  Received next = std::move(m.received.front());
  m.received.pop_front();
  return next;
}

std::size_t OverlayClient::Pending() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received.size();
}

boost::system::error_code OverlayClient::Send(std::string data, bool binary) {
  Impl& m = *impl_;
  return m.Run([&m, data = std::make_shared<std::string>(std::move(data)), binary](auto done) {
    m.ws.binary(binary);
    m.ws.async_write(asio::buffer(*data), [data, done](beast::error_code ec, std::size_t) { done(ec); });
  });
}

void OverlayClient::Close() {
  Impl& m = *impl_;
  m.Run([&m](auto done) { m.ws.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); }); });
  WaitEnded(Millis(5000));
}

void OverlayClient::Vanish() {
  Impl& m = *impl_;
  asio::post(m.ioc, [&m] {
    beast::error_code ignored;
    beast::get_lowest_layer(m.ws).socket().close(ignored);
  });
}

bool OverlayClient::WaitEnded(Millis timeout) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mu);
  return m.arrived.wait_for(lock, timeout, [&] { return m.ended; });
}

LocalEndpoint OverlayClient::Local() const { return LocalEndpoint{impl_->localPort}; }

}  // namespace overlay_test
