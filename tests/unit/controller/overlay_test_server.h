// An overlay server for tests and the benchmark: listens on a free port of every interface, is fed
// by its own queue, and collects the commands it dispatches. Serves its own route table, so tests
// never touch the controller's fixed ports.
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/chan.h"
#include "common/http_server.h"
#include "common/task.h"
#include "controller/logic/WebSoketService_Server.h"
#include "tests/unit/controller/overlay_test_client.h"

namespace overlay_test {

using logic::ConnectionTimeouts;
using logic::OverlayLimits;
using logic::OverlayServer;

using Command = model::QueuingGameplayWebsoketDataModel;

// One listener per test process on a free port of every interface, never stopped; each
// TestOverlay takes over its "/ws" route.
struct SharedListener {
  common::RouteTable routes;
  std::shared_ptr<common::HttpServer> http = std::make_shared<common::HttpServer>(routes);
  unsigned short port = 0;

  static SharedListener& Get() {
    static SharedListener* listener = [] {
      auto* l = new SharedListener;
      auto status = l->http->Bind("0.0.0.0", 0);
      if (!status.ok()) throw std::runtime_error(status.message());
      l->port = l->http->port();
      common::spawn([http = l->http] { http->Serve(); });
      return l;
    }();
    return *listener;
  }
};

struct TestOverlay {
  // Commands go to `commands` unless a sink is given.
  explicit TestOverlay(ConnectionTimeouts timeouts = {}, OverlayLimits limits = {},
                       OverlayServer::CommandSink sink = nullptr) {
    if (!sink) sink = [commands = commands](const Command& c) { commands->put(c); };
    server = OverlayServer::Create(std::move(sink), timeouts, limits);
    server->Register(SharedListener::Get().routes);
    port = SharedListener::Get().port;
    common::spawn([server = server, source = source] { server->BroadcastLoop(*source); });
  }
  // Clients are gone by now; waiting for their connections to end keeps one test's "关闭" out of
  // the next.
  ~TestOverlay() {
    source->close();
    WaitUntil([&] { return Listed() == 0; }, std::chrono::milliseconds(10000));
  }
  std::size_t Listed() const { return server->Connections().size(); }

  std::shared_ptr<common::Chan<std::string>> source = std::make_shared<common::Chan<std::string>>(100);
  std::shared_ptr<common::Chan<Command>> commands = std::make_shared<common::Chan<Command>>(1 << 16);
  std::shared_ptr<OverlayServer> server;
  unsigned short port = 0;
};

// An IPv4 address of this machine that is not loopback, if it has one.
inline std::optional<std::string> NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace overlay_test
