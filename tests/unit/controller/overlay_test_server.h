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

namespace overlay_test {

using Command = model::QueuingGameplayWebsoketDataModel;

struct TestOverlay {
  explicit TestOverlay(ConnectionTimeouts timeouts = {}) {
    server = OverlayServer::Create([commands = commands](const Command& c) { commands->put(c); }, timeouts);
    server->Register(*routes);
    http = std::make_shared<common::HttpServer>(*routes);
    auto status = http->Bind("0.0.0.0", 0);
    if (!status.ok()) throw std::runtime_error(status.message());
    port = http->port();
    common::spawn([http = http, routes = routes] { http->Serve(); });
    common::spawn([server = server, source = source] { server->BroadcastLoop(*source); });
  }
  ~TestOverlay() {
    source->close();
    http->Stop();
  }
  std::size_t Listed() const { return server->Connections().size(); }

  std::shared_ptr<common::RouteTable> routes = std::make_shared<common::RouteTable>();
  std::shared_ptr<common::Chan<std::string>> source = std::make_shared<common::Chan<std::string>>(100);
  std::shared_ptr<common::Chan<Command>> commands = std::make_shared<common::Chan<Command>>(1 << 16);
  std::shared_ptr<OverlayServer> server;
  std::shared_ptr<common::HttpServer> http;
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
