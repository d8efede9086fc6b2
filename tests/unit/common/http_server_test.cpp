#include "common/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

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

TEST_F(ServerTest, UpgradeRouteGetsTheSocketForAWebSocket) {
  routes_.HandleUpgrade("/ws", [](tcp::socket socket, common::HttpRequest req) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(req);
    beast::flat_buffer buffer;
    ws.read(buffer);
    ws.text(true);
    ws.write(buffer.data());
  });
  Start();
  boost::asio::io_context io;
  websocket::stream<tcp::socket> client(io);
  client.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  client.handshake("127.0.0.1", "/ws");
  client.write(boost::asio::buffer(std::string("echo me")));
  beast::flat_buffer buffer;
  client.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo me");
  EXPECT_EQ(Request(port_, http::verb::get, "/ws").status, 400u) << "a plain GET on an upgrade route";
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
