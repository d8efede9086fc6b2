// The editor with its descriptors exhausted by idle connections: `cuedesk` started with a
// descriptor limit of 64 on a port of its own, filled with idle HTTP connections until it takes
// no more, while further connections wait in its listen queue. Prints its CPU over 5 s in that
// state and how soon it answers a request once the idle connections close. The first argument
// may name another cuedesk binary, to compare builds. Asserts nothing.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc_stats.h"
#include "tests/support/process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr rlim_t kDescriptorLimit = 64;
constexpr std::uint16_t kPort = 18771;
constexpr auto kCpuWindow = 5s;

// One GET of /api/status on a fresh connection; true when an answer came within `limit`.
bool Answers(asio::io_context& ioc, std::chrono::milliseconds limit) {
  beast::tcp_stream stream(ioc);
  stream.expires_after(limit);
  beast::error_code result = asio::error::timed_out;
  http::request<http::empty_body> req{http::verb::get, "/api/status", 11};
  req.set(http::field::host, "127.0.0.1");
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), kPort), [&](beast::error_code ec) {
    if (ec) return void(result = ec);
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return void(result = ec);
      http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) { result = ec; });
    });
  });
  ioc.restart();
  ioc.run();
  return !result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : CUEDESK_BINARY;
  auto dir = testsupport::FreshDir("editor_exhaustion");
  testsupport::WriteFile(dir / "liveData.json", "{}");
  rlimit mine{};
  getrlimit(RLIMIT_NOFILE, &mine);
  rlimit child = mine;
  child.rlim_cur = kDescriptorLimit;
  setrlimit(RLIMIT_NOFILE, &child);
  testsupport::ChildProcess editor(binary, {"-no-browser", "-addr", "127.0.0.1:" + std::to_string(kPort)}, dir);
  setrlimit(RLIMIT_NOFILE, &mine);
  if (!testsupport::WaitForPort(kPort)) {
    std::printf("cuedesk did not start\n");
    return 1;
  }
  asio::io_context ioc;
  // Idle connections until one is no longer accepted (it then waits in the listen queue).
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), kPort), ec);
    if (!ec) idle.push_back(std::move(s));
  }
  std::this_thread::sleep_for(500ms);
  const bool answered_full = Answers(ioc, 1s);
  const double cpu0 = testsupport::CpuSecondsOf(editor.pid());
  std::this_thread::sleep_for(kCpuWindow);
  const double cpu = testsupport::CpuSecondsOf(editor.pid()) - cpu0;
  const auto window = std::chrono::duration<double>(kCpuWindow).count();
  idle.clear();
  auto closed = std::chrono::steady_clock::now();
  bool again = false;
  for (int attempt = 0; attempt < 30 && !again; ++attempt) again = Answers(ioc, 1s);
  const double answer_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();

  std::printf("cuedesk limited to %llu descriptors, 200 idle connections offered:\n",
              static_cast<unsigned long long>(kDescriptorLimit));
  std::printf("  request while exhausted: %s\n", answered_full ? "answered" : "no answer");
  std::printf("  CPU while exhausted: %.3f s in %.0f s = %.2f %% of a core\n", cpu, window, 100 * cpu / window);
  std::printf("  after the idle connections closed it %s after %.2f s\n", again ? "answered" : "did NOT answer", answer_s);
  return 0;
}
