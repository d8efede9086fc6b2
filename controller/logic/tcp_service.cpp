#include "controller/logic/tcp_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "common/console.h"
#include "common/net.h"
#include "common/task.h"
#include "controller/app/state.h"

namespace logic {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// ---- one client ----

// Design: the socket lives on its own strand; the drain read and the sender's writes are
// started there, so they never touch the socket at the same time. The sender waits for its
// write's completion on the clock, outside the strand.
struct TcpServiceClient::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)) {}

  void CloseOnStrand() {
    error_code ignored;
    if (socket.is_open()) socket.close(ignored);
  }

  tcp::socket socket;                       // strand only
  std::array<char, 4096> drain_buffer{};    // strand only
  std::atomic<bool> closed{false};
};

namespace {

// Where a write's completion meets the sender waiting for it. Shared with the completion handler,
// which may run after the sender has given up.
struct WriteWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  error_code ec;      // guarded by mu

  void Complete(error_code result) {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    ec = result;
    cv.notify_all();
  }
};

}  // namespace

TcpServiceClient::TcpServiceClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpServiceClient::~TcpServiceClient() = default;

void TcpServiceClient::StartDraining() {
  asio::dispatch(impl_->socket.get_executor(), [self = shared_from_this()] {
    Impl& impl = *self->impl_;
    impl.socket.async_read_some(asio::buffer(impl.drain_buffer), [self](error_code ec, std::size_t) {
      if (!ec) return self->StartDraining();
      // The peer left (or we closed it): release the descriptor now, not at the next client.
      self->impl_->closed = true;
      self->impl_->CloseOnStrand();
    });
  });
}

bool TcpServiceClient::Write(const EndpointBytes& bytes, common::Clock::duration timeout) {
  if (closed()) return false;
  auto wait = std::make_shared<WriteWait>();
  auto data = std::make_shared<EndpointBytes>(bytes);
  asio::post(impl_->socket.get_executor(), [self = shared_from_this(), wait, data] {
    if (!self->impl_->socket.is_open()) return wait->Complete(asio::error::bad_descriptor);
    asio::async_write(self->impl_->socket, asio::buffer(*data),
                      [wait, data](error_code ec, std::size_t) { wait->Complete(ec); });
  });
  std::unique_lock<std::mutex> lock(wait->mu);
  if (common::Clock::wait_until(lock, wait->cv, common::Clock::now() + timeout, [&] { return wait->done; })) {
    return !wait->ec;
  }
  lock.unlock();
  Close();  // also ends the pending write
  return false;
}

void TcpServiceClient::Close() {
  impl_->closed = true;
  asio::post(impl_->socket.get_executor(), [self = shared_from_this()] { self->impl_->CloseOnStrand(); });
}

bool TcpServiceClient::closed() const { return impl_->closed; }

// ---- the listener ----

namespace {

// Failures that concern only the connection being accepted: try the next one at once.
bool IsPerConnectionError(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted;
}

std::string RemoteAddress(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Design: the acceptor and its failure streak live on one strand. Accepting is "wait until
// readable, then accept4" so accepted sockets are close-on-exec. While accepting fails for want
// of descriptors the pending connection stays readable; the pause between attempts keeps that
// from spinning, and the listener never gives up.
struct TcpListener : std::enable_shared_from_this<TcpListener> {
  explicit TcpListener(std::int64_t i) : index(i) {}

  void Accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) { self->OnReadable(ec); });
  }

  void OnReadable(error_code ec) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    tcp::socket socket(asio::make_strand(common::NetContext()));
    if (!ec) ec = common::AcceptCloseOnExec(acceptor, socket);
    if (ec && IsPerConnectionError(ec)) return Accept();
    if (ec) return RetryLater(ec);
    if (failures > 0) {
      common::LogLine("TCP service " + std::to_string(index) + ": accepting again after " + std::to_string(failures) +
                      " failed accepts");
      failures = 0;
    }
    retry_delay = kTcpAcceptRetryFirst;
    Register(std::move(socket));
    Accept();
  }

  void Register(tcp::socket socket) {
    std::string ip = RemoteAddress(socket);
    auto client = std::make_shared<TcpServiceClient>(std::make_unique<TcpServiceClient::Impl>(std::move(socket)));
    TCPServiceConMaps.set(index, SoketClinet{index, std::move(ip), client, common::Clock::now()});
    client->StartDraining();
  }

  // The pause is slept in a task on the clock; the strand is free meanwhile.
  void RetryLater(const error_code& ec) {
    if (failures++ == 0) common::Print("Error accepting connection: " + ec.message());
    auto delay = retry_delay;
    retry_delay = std::min(retry_delay * 2, kTcpAcceptRetryMax);
    auto resume = [self = shared_from_this()] { asio::post(self->strand, [self] { self->Accept(); }); };
    if (!common::spawn([delay, resume] {
          common::Clock::sleep_for(delay);
          resume();
        })) {
      resume();
    }
  }

  const std::int64_t index;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(common::NetContext());
  tcp::acceptor acceptor{strand};  // opened by Listen before the first Accept
  std::chrono::milliseconds retry_delay = kTcpAcceptRetryFirst;  // strand only
  std::uint64_t failures = 0;  // strand only: accepts failed since the last success
  std::uint16_t port = 0;      // written by Listen before the listener is published
};

// The listeners, by service index; they accept for the life of the process.
auto& listeners = NeverDestroyed<common::ConcurrentMap<std::int64_t, std::shared_ptr<TcpListener>>>();

error_code Listen(TcpListener& listener, const model::ClientSettingModel& service) {
  error_code ec;
  tcp::resolver resolver(common::NetContext());
  const std::string host = service.Host.empty() ? "0.0.0.0" : service.Host;
  auto results = resolver.resolve(host, service.Port, tcp::resolver::passive, ec);
  if (ec) return ec;
  tcp::endpoint endpoint = results.begin()->endpoint();
  auto& a = listener.acceptor;
  ec = common::OpenCloseOnExec(a, endpoint.protocol());
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) listener.port = a.local_endpoint(ec).port();
  if (ec) {
    error_code ignored;
    a.close(ignored);
  }
  return ec;
}

void StartListener(std::int64_t index, const model::ClientSettingModel& service) {
  auto listener = std::make_shared<TcpListener>(index);
  if (error_code ec = Listen(*listener, service)) {
    common::Print("Error listening: " + ec.message());
    listeners.erase(index);
    return;
  }
  listeners.set(index, listener);
  asio::post(listener->strand, [listener] { listener->Accept(); });
}

}  // namespace

void LoadTcpService() {
  static const bool gauges_added = (AddEndpointGauges("TCP service", MapTCPSerciceDownMsg), true);
  (void)gauges_added;
  const auto& services = app::SettingModel.TCPServices;
  for (std::size_t n = 0; n < services.size(); ++n) {
    const auto i = static_cast<std::int64_t>(n);
    if (services[n].ClientType == 2) {
      MapTCPSerciceDownMsg.set(i, std::make_shared<EndpointQueue>(kEndpointQueueCapacity, [i](auto& list) {
                                 SendTCPServiceDownDatas(i, list);
                               }));
    }
    StartListener(i, services[n]);
  }
}

std::uint16_t TcpServiceLocalPort(std::int64_t index) {
  auto listener = listeners.get(index);
  return listener ? (*listener)->port : 0;
}

void SendTCPServiceDownDatas(std::int64_t index, const std::vector<model::DownDataModel>& list) {
  common::LogLine("[TCP Sercice 开放数据模式] " + std::to_string(index) + " 触发  ");
  SendDownDataList(list, [index](const EndpointBytes& bytes) { SendDownTCPServiceData(index, bytes); });
}

bool SendDownTCPServiceData(std::int64_t index, const EndpointBytes& bytes) {
  auto current = TCPServiceConMaps.get(index);
  if (!current || !current->Coon) return false;
  const auto& client = current->Coon;
  if (client->Write(bytes, kTcpWriteTimeout)) return true;
  if (client->closed()) {
    // A client that stopped reading (or left) is dropped unless a newer one took its place.
    TCPServiceConMaps.update(index, [&](std::optional<SoketClinet>& entry) {
      if (entry && entry->Coon == client) entry.reset();
    });
  }
  return false;
}

}  // namespace logic
