#include "common/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <mutex>

#include "common/console.h"
#include "common/net.h"
#include "common/task.h"

namespace common {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- routes ----

void RouteTable::Handle(const std::string& path, HttpHandler handler) {
  std::unique_lock lock(mu_);
  exact_[path] = std::move(handler);
}

void RouteTable::HandlePrefix(const std::string& prefix, HttpHandler handler) {
  std::unique_lock lock(mu_);
  prefixes_[prefix] = std::move(handler);
}

void RouteTable::HandleUpgrade(const std::string& path, UpgradeHandler handler) {
  std::unique_lock lock(mu_);
  upgrades_[path] = std::move(handler);
}

std::optional<RouteTable::Match> RouteTable::Find(const std::string& path) const {
  std::shared_lock lock(mu_);
  if (auto it = upgrades_.find(path); it != upgrades_.end()) return Match{nullptr, it->second};
  if (auto it = exact_.find(path); it != exact_.end()) return Match{it->second, nullptr};
  const HttpHandler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [prefix, handler] : prefixes_) {
    if (path.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best_len) {
      best = &handler;
      best_len = prefix.size();
    }
  }
  if (best) return Match{*best, nullptr};
  return std::nullopt;
}

RouteTable& DefaultRoutes() {
  static RouteTable* table = new RouteTable();
  return *table;
}

HttpResponse MakeResponse(const HttpRequest& req, http::status status, std::string body,
                          const std::string& content_type) {
  HttpResponse res{status, req.version()};
  res.set(http::field::server, "studio-controller");
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

void SendAndClose(tcp::socket socket, HttpResponse response) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  auto res = std::make_shared<HttpResponse>(std::move(response));
  res->keep_alive(false);
  res->prepare_payload();
  asio::dispatch(stream->get_executor(), [stream, res] {
    stream->expires_after(kRefusalWriteTimeout);
    http::async_write(*stream, *res, [stream, res](beast::error_code, std::size_t) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream->socket().close(ignored);
    });
  });
}

// ---- one connection ----

namespace {

std::string PathOf(beast::string_view target) {
  auto q = target.find('?');
  return std::string(q == beast::string_view::npos ? target : target.substr(0, q));
}

constexpr std::size_t kReadBufferBytes = 64 * 1024;

// Design: all I/O of a session runs on its strand; a plain handler runs in a task (it may block)
// and posts its response back to the strand, so reads and writes never overlap.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, RouteTable& routes, std::shared_ptr<const ServerOptions> options)
      : stream_(std::move(socket)), routes_(routes), options_(std::move(options)) {
    // Bodies arrive in reads of the buffer's free space: a small buffer means thousands of reads
    // (and timer resets) for a large upload.
    buffer_.reserve(kReadBufferBytes);
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(options_->truncate_oversize_body ? 2 * options_->body_limit : options_->body_limit);
    stream_.expires_after(options_->idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return Reply(Plain(http::status::payload_too_large, "request body too large"), true);
    if (ec) return Shutdown();
    HttpRequest req = parser_->release();
    if (req.body().size() > options_->body_limit) req.body().resize(options_->body_limit);
    auto match = routes_.Find(PathOf(req.target()));
    if (match && match->upgrade) {
      if (!beast::websocket::is_upgrade(req)) return Reply(Plain(http::status::bad_request, "upgrade required"), false, &req);
      stream_.expires_never();
      HandOver(match->upgrade, std::move(req));
      return;
    }
    if (!match) return Reply(Plain(http::status::not_found, "404 page not found\n"), !req.keep_alive(), &req);
    RunHandler(match->http, std::move(req));
  }

  // The upgrade handler runs here, on this session's strand, which becomes the socket's: it only
  // starts asynchronous work, so no thread is taken per upgrade.
  void HandOver(const UpgradeHandler& handler, HttpRequest req) {
    try {
      handler(stream_.release_socket(), std::move(req));
    } catch (const std::exception& e) {
      // An exception leaving a completion handler would end a network thread.
      LogLine(std::string("upgrade handler failed: ") + e.what());
    }
  }

  void RunHandler(HttpHandler handler, HttpRequest req) {
    stream_.expires_never();
    spawn([self = shared_from_this(), handler = std::move(handler), req = std::move(req)] {
      HttpResponse res;
      try {
        res = handler(req);
      } catch (const std::exception& e) {
        res = MakeResponse(req, http::status::internal_server_error, e.what(), "text/plain; charset=utf-8");
      }
      bool close = !req.keep_alive() || !res.keep_alive();
      asio::post(self->stream_.get_executor(), [self, res = std::move(res), close]() mutable {
        self->Reply(std::move(res), close);
      });
    });
  }

  static HttpResponse Plain(http::status status, std::string text) {
    HttpResponse res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text);
    return res;
  }

  void Reply(HttpResponse res, bool close, const HttpRequest* req = nullptr) {
    if (req) res.version(req->version());
    res.keep_alive(!close);
    res.prepare_payload();
    response_ = std::make_shared<HttpResponse>(std::move(res));
    stream_.expires_after(options_->idle_timeout);
    http::async_write(stream_, *response_, [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
      self->response_.reset();
      if (ec || close) return self->Shutdown();
      self->Read();
    });
  }

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;  // strand only
  std::shared_ptr<HttpResponse> response_;                         // strand only; kept alive while written
  RouteTable& routes_;  // immortal or outlives the server
  std::shared_ptr<const ServerOptions> options_;  // shared with the server; never changed
};

}  // namespace

// ---- the listener ----

namespace {

// Failures that concern only the connection being accepted: try the next one at once.
bool IsPerConnectionError(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted;
}

}  // namespace

// Design: the acceptor, the retry timer and the failure streak live on one strand. Accepting is
// "wait until readable, then accept4": Asio's own async_accept cannot accept close-on-exec.
// While accepting fails for want of descriptors the pending connection stays readable, so an
// immediate retry would spin; the retry timer spaces the attempts instead.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(RouteTable& r, ServerOptions o) : routes(r), options(std::make_shared<ServerOptions>(o)) {}

  // Strand only, like every method below.
  void Accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->OnReadable(ec);
    });
  }

  void OnReadable(beast::error_code ec) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return stopped.fire();
    tcp::socket socket(asio::make_strand(NetContext()));
    if (!ec) ec = AcceptCloseOnExec(acceptor, socket);
    if (ec && IsPerConnectionError(ec)) return Accept();
    if (ec) return RetryLater(ec);
    if (failures > 0) {
      LogLine("listener " + name + ": accepting again after " + std::to_string(failures) + " failed accepts");
      failures = 0;
    }
    retry_delay = kAcceptRetryFirst;
    std::make_shared<Session>(std::move(socket), routes, options)->Start();
    Accept();
  }

  void RetryLater(const beast::error_code& ec) {
    if (failures++ == 0) LogLine("listener " + name + ": accept failed (" + ec.message() + "), retrying with back-off");
    retry_timer.expires_after(retry_delay);
    retry_delay = std::min(retry_delay * 2, std::chrono::milliseconds(kAcceptRetryMax));
    retry_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return self->stopped.fire();
      self->Accept();
    });
  }

  RouteTable& routes;
  std::shared_ptr<ServerOptions> options;  // written once at construction
  std::string name;                        // "address:port"; written by Bind before Serve
  // On a strand: Stop may be called from any task while the accept handler runs.
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(NetContext());
  tcp::acceptor acceptor{strand};  // opened by Bind before Serve; closed by Stop
  asio::steady_timer retry_timer{strand};
  std::chrono::milliseconds retry_delay = kAcceptRetryFirst;  // strand only
  std::uint64_t failures = 0;  // strand only: accepts failed since the last success
  Signal stopped;
};

HttpServer::HttpServer(RouteTable& routes, ServerOptions options)
    : impl_(std::make_shared<Impl>(routes, options)) {}

HttpServer::~HttpServer() { Stop(); }

Status HttpServer::Bind(const std::string& address, std::uint16_t port) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Status::Error("invalid address " + address + ": " + ec.message());
  tcp::endpoint endpoint(ip, port);
  auto& a = impl_->acceptor;
  ec = OpenCloseOnExec(a, endpoint.protocol());
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return Status::Error("listen tcp " + address + ":" + std::to_string(port) + ": " + ec.message());
  }
  impl_->name = address + ":" + std::to_string(this->port());
  return Status::OK();
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status HttpServer::Serve() {
  if (!impl_->acceptor.is_open()) return Status::Error("server is not bound");
  asio::post(impl_->strand, [impl = impl_] { impl->Accept(); });
  impl_->stopped.wait();
  return Status::OK();
}

void HttpServer::Stop() {
  asio::post(impl_->strand, [impl = impl_] {
    beast::error_code ignored;
    // Whichever of the accept wait and the retry timer is pending ends with operation_aborted.
    impl->retry_timer.cancel();
    if (impl->acceptor.is_open()) impl->acceptor.close(ignored);
    else impl->stopped.fire();
  });
}

Status ListenAndServe(const std::string& address, std::uint16_t port, RouteTable& routes, ServerOptions options) {
  // Kept for the process lifetime: listeners are never torn down.
  auto* server = new HttpServer(routes, options);
  Status s = server->Bind(address, port);
  if (!s.ok()) {
    delete server;
    return s;
  }
  return server->Serve();
}

}  // namespace common
