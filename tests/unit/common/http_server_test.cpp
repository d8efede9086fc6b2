#include "common/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <thread>

#include "common/net.h"
#include "common/signal.h"
#include "common/task.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct Reply {
  unsigned status = 0;
  std::string body;
};

Reply Request(std::uint16_t port, http::verb verb, const std::string& target, std::string body = "") {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(socket, buffer, res, ec);
  return {res.result_int(), res.body()};
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(common::ServerOptions options = {}) {
    server_ = std::make_unique<common::HttpServer>(routes_, options);
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0).ok());
    port_ = server_->port();
    common::spawn([s = server_.get(), &done = served_] {
      s->Serve();
      done.fire();
    });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      EXPECT_TRUE(served_.wait_for(2s));
    }
  }

  common::RouteTable routes_;
  std::unique_ptr<common::HttpServer> server_;
  common::Signal served_;
  std::uint16_t port_ = 0;
};

common::HttpHandler Text(std::string text) {
  return [text](const common::HttpRequest& req) {
    return common::MakeResponse(req, http::status::ok, text + ":" + std::string(req.target()), "text/plain");
  };
}

}  // namespace

TEST_F(ServerTest, RoutesExactPrefixAndMissingPaths) {
  routes_.Handle("/a", Text("exact"));
  routes_.HandlePrefix("/debug/", Text("short"));
  routes_.HandlePrefix("/debug/pprof/", Text("long"));
  Start();
  struct Case { std::string target; unsigned status; std::string body; } cases[] = {
      {"/a", 200, "exact:/a"},
      {"/a?x=1", 200, "exact:/a?x=1"},
      {"/debug/x", 200, "short:/debug/x"},
      {"/debug/pprof/goroutine", 200, "long:/debug/pprof/goroutine"},
      {"/b", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Reply r = Request(port_, http::verb::get, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(ServerTest, BodyLimitRejectsOrTruncates) {
  routes_.Handle("/len", [](const common::HttpRequest& req) {
    return common::MakeResponse(req, http::status::ok, std::to_string(req.body().size()), "text/plain");
  });
  Start({.body_limit = 1000, .truncate_oversize_body = true});
  EXPECT_EQ(Request(port_, http::verb::post, "/len", std::string(999, 'x')).body, "999");
  EXPECT_EQ(Request(port_, http::verb::post, "/len", std::string(1500, 'x')).body, "1000");
  EXPECT_EQ(Request(port_, http::verb::post, "/len", std::string(2500, 'x')).status, 413u);
}

TEST_F(ServerTest, BlockingHandlerDoesNotHoldUpOtherRequests) {
  common::Signal release;
  routes_.Handle("/slow", [&](const common::HttpRequest& req) {
    release.wait_for(5s);
    return common::MakeResponse(req, http::status::ok, "slow", "text/plain");
  });
  routes_.Handle("/fast", Text("fast"));
  Start();
  std::thread slow([&] { EXPECT_EQ(Request(port_, http::verb::get, "/slow").body, "slow"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Request(port_, http::verb::get, "/fast").body, "fast:/fast");
  release.fire();
  slow.join();
}

// An asynchronous echo endpoint, as an upgrade handler must be: it only starts work on the socket.
struct Echo : std::enable_shared_from_this<Echo> {
  explicit Echo(tcp::socket socket) : ws(std::move(socket)) {}
  void Start(const common::HttpRequest& req) {
    ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Echo1();
    });
  }
  void Echo1() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws.text(true);
      self->ws.async_write(self->buffer.data(), [self](beast::error_code, std::size_t) {});
    });
  }
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
};

TEST_F(ServerTest, UpgradeRouteGetsTheSocketOnItsStrandWithoutATask) {
  std::atomic<bool> on_strand{false}, close_on_exec{false};
  std::atomic<std::size_t> running_tasks{0};
  routes_.HandleUpgrade("/ws", [&](tcp::socket socket, common::HttpRequest req) {
    on_strand = boost::asio::strand<boost::asio::io_context::executor_type>(
                    *socket.get_executor().target<boost::asio::strand<boost::asio::io_context::executor_type>>())
                    .running_in_this_thread();
    close_on_exec = common::IsCloseOnExec(socket.native_handle());
    running_tasks = common::pool_stats().running();
    std::make_shared<Echo>(std::move(socket))->Start(req);
  });
  Start();
  const std::size_t tasks_before = common::pool_stats().running();
  boost::asio::io_context io;
  websocket::stream<tcp::socket> client(io);
  client.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  client.handshake("127.0.0.1", "/ws");
  client.write(boost::asio::buffer(std::string("echo me")));
  beast::flat_buffer buffer;
  client.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo me");
  EXPECT_TRUE(on_strand) << "the handler runs on the socket's strand";
  EXPECT_TRUE(close_on_exec);
  // A task of an earlier test may still be ending: what matters is that none was added.
  EXPECT_LE(running_tasks.load(), tasks_before) << "no task is taken per upgrade";
  EXPECT_EQ(Request(port_, http::verb::get, "/ws").status, 400u) << "a plain GET on an upgrade route";
}

TEST_F(ServerTest, UpgradeHandlerMayRefuseWithAResponse) {
  routes_.HandleUpgrade("/ws", [](tcp::socket socket, common::HttpRequest req) {
    common::SendAndClose(std::move(socket),
                         common::MakeResponse(req, http::status::service_unavailable, "full", "text/plain"));
  });
  Start();
  boost::asio::io_context io;
  websocket::stream<tcp::socket> client(io);
  client.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  websocket::response_type res;
  beast::error_code ec;
  client.handshake(res, "127.0.0.1", "/ws", ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  EXPECT_EQ(res.result(), http::status::service_unavailable);
  EXPECT_EQ(res.body(), "full");
}

// The local port of a socket descriptor, or 0 when `fd` is not an IPv4 socket.
unsigned short LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return 0;
  return ntohs(addr.sin_port);
}

// Programs the server's process starts (the editor starts the controller, and both open browsers)
// must not inherit its listener or its connections.
TEST_F(ServerTest, ListenerAndAcceptedConnectionsAreCloseOnExec) {
  routes_.Handle("/a", Text("a"));
  Start();
  boost::asio::io_context io;
  tcp::socket keep_alive(io);
  ASSERT_FALSE(common::OpenCloseOnExec(keep_alive, tcp::v4()));
  EXPECT_TRUE(common::IsCloseOnExec(keep_alive.native_handle())) << "a client socket opened the same way";
  keep_alive.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  http::request<http::string_body> req{http::verb::get, "/a", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(keep_alive, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(keep_alive, buffer, res);  // the server's side of this connection stays open

  int listeners = 0, connections = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 || LocalPort(fd) != port_) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    EXPECT_TRUE(common::IsCloseOnExec(fd)) << (listening ? "listener" : "accepted connection") << " fd " << fd;
    ++(listening ? listeners : connections);
  }
  EXPECT_EQ(listeners, 1);
  EXPECT_EQ(connections, 1);
}

TEST(HttpServer, BindOnAPortInUseReportsAnError) {
  common::RouteTable routes;
  common::HttpServer first(routes);
  ASSERT_TRUE(first.Bind("127.0.0.1", 0).ok());
  common::HttpServer second(routes);
  common::Status s = second.Bind("127.0.0.1", first.port());
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("listen tcp"), std::string::npos) << s.message();
}

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "FAILED: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(1);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs in a process of its own (a death test), since it lowers its own descriptor limit: fills
// every descriptor, leaves a request waiting in the listen queue, and watches the server's CPU
// while it cannot accept; then frees the descriptors and expects the answer.
void ExhaustDescriptorsThenFreeThem() {
  rlimit limit{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) Fail("setrlimit");
  auto* routes = new common::RouteTable();  // kept: the server's threads outlive this function
  routes->Handle("/a", Text("a"));
  auto* server = new common::HttpServer(*routes);
  if (!server->Bind("127.0.0.1", 0).ok()) Fail("bind");
  common::spawn([server] { server->Serve(); });

  // Nothing else in this process opens or closes descriptors meanwhile (no connection was made
  // yet), so once filled the table stays full.
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  close(filler.back());  // one for the client
  filler.pop_back();
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (write(client, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Fail("write");

  // A bound on a spin, not a timing margin: a retrying accept loop burns the whole second.
  const double cpu_before = CpuSeconds();
  std::this_thread::sleep_for(1s);
  const double cpu = CpuSeconds() - cpu_before;
  if (cpu > 0.2) Fail("the server used " + std::to_string(cpu) + " s of CPU in 1 s without descriptors");

  for (int fd : filler) close(fd);
  pollfd p{client, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) Fail("no answer after the descriptors were freed");
  char reply[256] = {};
  if (read(client, reply, sizeof reply - 1) <= 0 || std::string(reply).rfind("HTTP/1.1 200", 0) != 0) {
    Fail(std::string("unexpected answer: ") + reply);
  }
  std::fprintf(stderr, "CPU while descriptors were exhausted: %.3f s in 1 s\n", cpu);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace

TEST(HttpServerLimits, AcceptBacksOffWhileDescriptorsAreExhaustedAndResumes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens descriptors of its own to check memory (UBSan's type checks
  // probe memory through a pipe) and reports false errors once the table is full.
  GTEST_SKIP() << "needs a build without sanitizers: their runtime cannot work without descriptors";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExhaustDescriptorsThenFreeThem(), testing::ExitedWithCode(0),
              "accept failed \\(Too many open files\\), retrying with back-off");
}
