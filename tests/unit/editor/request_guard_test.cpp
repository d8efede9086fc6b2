#include "editor/request_guard.h"

#include <gtest/gtest.h>

namespace editor {
namespace {

namespace http = boost::beast::http;

RequestGuard GuardFor(const std::string& addr, std::uint16_t port) {
  ListenAddress address;
  EXPECT_TRUE(ParseListenAddress(addr, address).ok()) << addr;
  return RequestGuard(address, port);
}

bool Allowed(const RequestGuard& guard, http::verb method, const std::string& target, const char* host, const char* origin) {
  common::HttpRequest request{method, target, 11};
  if (host) request.set(http::field::host, host);
  if (origin) request.set(http::field::origin, origin);
  auto refused = guard.Check(request);
  if (refused) {
    EXPECT_EQ(refused->result(), http::status::forbidden);
  }
  return !refused;
}

TEST(RequestGuard, HostMustNameThisEditor) {
  RequestGuard guard = GuardFor("127.0.0.1:8770", 8770);
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8770", true}, {"localhost:8770", true}, {"LOCALHOST:8770", true}, {"[::1]:8770", true},
      {"evil.example:8770", false}, {"localhost", false}, {"localhost:8771", false}, {"192.168.1.5:8770", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(Allowed(guard, http::verb::get, "/api/load", host, nullptr), allowed) << host;
  EXPECT_FALSE(Allowed(guard, http::verb::get, "/api/load", nullptr, nullptr)) << "no Host at all";
}

TEST(RequestGuard, StateChangesNeedOwnOriginOrNone) {
  RequestGuard guard = GuardFor("localhost:0", 41234);
  const char* host = "localhost:41234";
  struct Case {
    http::verb method;
    const char* target;
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {http::verb::post, "/api/save", nullptr, true},
      {http::verb::post, "/api/save", "http://localhost:41234", true},
      {http::verb::post, "/api/save", "http://evil.example", false},
      {http::verb::post, "/api/start-main", "null", false},
      {http::verb::post, "/api/stop-main", "http://127.0.0.1:41234", false},  // another origin than the page's
      {http::verb::get, "/api/start-main?x=1", "http://evil.example", false},
      {http::verb::get, "/api/load", "http://evil.example", true},  // reads are judged by Host alone
      {http::verb::post, "/anything", "http://evil.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Allowed(guard, c.method, c.target, host, c.origin), c.allowed) << c.target << " " << (c.origin ? c.origin : "-");
}

TEST(RequestGuard, EveryInterfaceAcceptsAddressesButNotNames) {
  RequestGuard guard = GuardFor(":9000", 9000);
  EXPECT_TRUE(guard.HostAllowed("192.168.1.5:9000"));
  EXPECT_TRUE(guard.HostAllowed("[fe80::1]:9000"));
  EXPECT_TRUE(guard.HostAllowed("localhost:9000"));
  EXPECT_FALSE(guard.HostAllowed("rebind.example:9000"));
  EXPECT_FALSE(guard.HostAllowed("192.168.1.5:9001"));
}

TEST(ListenAddress, ParsesTheForms) {
  const std::tuple<const char*, const char*, const char*, int> cases[] = {
      {"127.0.0.1:8770", "127.0.0.1", "127.0.0.1", 8770},
      {"localhost:80", "localhost", "127.0.0.1", 80},
      {":9000", "", "0.0.0.0", 9000},
      {"[::1]:0", "::1", "::1", 0},
  };
  for (const auto& [addr, host, ip, port] : cases) {
    ListenAddress address;
    ASSERT_TRUE(ParseListenAddress(addr, address).ok()) << addr;
    EXPECT_EQ(address.host, host);
    EXPECT_EQ(address.ip, ip);
    EXPECT_EQ(address.port, port);
  }
  ListenAddress address;
  for (const char* bad : {"8770", "127.0.0.1:", "127.0.0.1:99999", "127.0.0.1:http"})
    EXPECT_FALSE(ParseListenAddress(bad, address).ok()) << bad;
}

}  // namespace
}  // namespace editor
