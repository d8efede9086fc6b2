// HTTP server core shared by the controller's listeners and the editor. A RouteTable maps paths to
// handlers; HttpServer accepts connections on the process network context and, per request,
// runs the handler in a task of its own (handlers may block) or hands an upgrade request with its
// socket to an upgrade handler (WebSocket endpoints), which carries on asynchronously on the
// socket's strand. Tables may be shared by several servers. Every socket it opens or accepts is
// close-on-exec; when accepting fails (descriptors exhausted) it backs off instead of spinning.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/signal.h"
#include "common/status.h"

namespace common {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Takes over the connection: the socket and the request that asked for the upgrade. Called on
// the socket's strand (a network thread), so it must not block: it starts asynchronous work on
// the socket (whose executor is that strand) and returns. It may refuse with SendAndClose.
using UpgradeHandler = std::function<void(boost::asio::ip::tcp::socket, HttpRequest)>;

// Any task may register or look up routes at any time.
class RouteTable {
 public:
  void Handle(const std::string& path, HttpHandler handler);
  // Serves every path that starts with `prefix`; the longest matching prefix wins.
  void HandlePrefix(const std::string& prefix, HttpHandler handler);
  void HandleUpgrade(const std::string& path, UpgradeHandler handler);

  struct Match {
    HttpHandler http;        // set for a plain route
    UpgradeHandler upgrade;  // set for an upgrade route
  };
  // `path` without the query. nullopt when nothing matches.
  std::optional<Match> Find(const std::string& path) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, HttpHandler> exact_;       // guarded by mu_
  std::map<std::string, HttpHandler> prefixes_;    // guarded by mu_
  std::map<std::string, UpgradeHandler> upgrades_; // guarded by mu_
};

// The process-wide table served by the controller's diagnostic listener and overlay listener.
RouteTable& DefaultRoutes();

struct ServerOptions {
  // Largest request body handed to a handler. Larger bodies are answered 413, unless
  // truncate_oversize_body is set: then bodies up to twice the limit are cut at the limit and
  // handed on (the handler's decoder reports them), and only larger ones get 413.
  std::size_t body_limit = 1 << 20;
  bool truncate_oversize_body = false;
  // A connection that sends no complete request for this long is closed.
  std::chrono::seconds idle_timeout{120};
};

inline constexpr std::chrono::milliseconds kAcceptRetryFirst{10};
inline constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

class HttpServer {
 public:
  explicit HttpServer(RouteTable& routes, ServerOptions options = {});
  ~HttpServer();

  // Opens the listening socket. Port 0 picks a free port (see port()).
  Status Bind(const std::string& address, std::uint16_t port);
  std::uint16_t port() const;
  // Accepts connections until Stop(); blocks the calling task. When an accept fails (for example
  // the descriptor limit is reached) it retries after kAcceptRetryFirst, doubling up to
  // kAcceptRetryMax, and logs one line per streak of failures.
  Status Serve();
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Bind + Serve: blocks the calling task; returns at once with an error when binding fails.
Status ListenAndServe(const std::string& address, std::uint16_t port, RouteTable& routes,
                      ServerOptions options = {});

// Writes `response` on `socket` asynchronously, then closes the connection; for upgrade handlers
// that refuse a connection. Gives up after kRefusalWriteTimeout. Any thread.
inline constexpr std::chrono::seconds kRefusalWriteTimeout{10};
void SendAndClose(boost::asio::ip::tcp::socket socket, HttpResponse response);

// A response with the request's version and keep-alive, the body and its content type.
HttpResponse MakeResponse(const HttpRequest& req, boost::beast::http::status status, std::string body,
                          const std::string& content_type);

}  // namespace common
