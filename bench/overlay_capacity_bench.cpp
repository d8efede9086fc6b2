// What open overlays cost the real controller, and how it behaves when they exhaust its
// descriptors. Starts `main` (MAIN_BINARY, or the binary given as the first argument, to compare
// builds) in a fresh folder with an empty configuration and prints:
//   1. threads and resident memory with 1,000 idle overlays open, per overlay, and what the
//      1,001st gets;
//   2. with the controller's descriptor limit at 256: how many overlays it takes, its CPU over
//      5 s while every descriptor is used and more connections wait, and how soon it answers
//      once the overlays close.
// Prints figures; asserts nothing. Needs the controller's fixed ports 7777 and 10888 free.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/proc_stats.h"
#include "tests/support/process.h"

namespace {

using testsupport::CpuSecondsOf;
using testsupport::StatusOf;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Overlay = std::unique_ptr<websocket::stream<beast::tcp_stream>>;

constexpr std::size_t kOverlays = 1000;
constexpr rlim_t kExhaustedLimit = 256;
constexpr auto kHandshakeTimeout = 1s;
constexpr auto kCpuWindow = 5s;

// Opens one overlay; with `status` the HTTP status of the answer (101 when upgraded, 0 when
// none came within kHandshakeTimeout). nullptr unless upgraded.
Overlay OpenOverlay(asio::io_context& ioc, unsigned short port, unsigned* status = nullptr) {
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
  websocket::response_type res;
  beast::error_code result = asio::error::timed_out;
  ws->next_layer().expires_after(kHandshakeTimeout);
  ws->next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                 [&](beast::error_code ec) {
                                   if (ec) return void(result = ec);
                                   ws->async_handshake(res, "127.0.0.1", "/ws",
                                                       [&](beast::error_code ec) { result = ec; });
                                 });
  ioc.restart();
  ioc.run_for(kHandshakeTimeout + 500ms);
  if (status) *status = res.result_int();
  if (result) return nullptr;
  ws->next_layer().expires_never();
  return ws;
}

// Starts the controller in a fresh folder with "{}" as its configuration; the descriptor limit
// given is inherited through the spawn.
std::unique_ptr<testsupport::ChildProcess> StartController(const std::string& binary, rlim_t nofile) {
  auto dir = testsupport::FreshDir("overlay_capacity");
  testsupport::WriteFile(dir / "liveData.json", "{}");
  rlimit mine{};
  getrlimit(RLIMIT_NOFILE, &mine);
  rlimit child = mine;
  child.rlim_cur = nofile;
  setrlimit(RLIMIT_NOFILE, &child);
  auto main = std::make_unique<testsupport::ChildProcess>(binary, std::vector<std::string>{}, dir);
  setrlimit(RLIMIT_NOFILE, &mine);
  if (!testsupport::WaitForPort(testsupport::kOverlayPort) || !testsupport::WaitForPort(testsupport::kDiagnosticPort)) {
    std::printf("the controller did not start: %s\n", main->Stderr().c_str());
    return nullptr;
  }
  return main;
}

void Settle() { std::this_thread::sleep_for(500ms); }

void MeasureOpenOverlays(const std::string& binary) {
  auto main = StartController(binary, 4 * kOverlays);
  if (!main) return;
  asio::io_context ioc;
  OpenOverlay(ioc, testsupport::kOverlayPort);  // warms up what the first connection sets up
  Settle();
  const long rss0 = StatusOf(main->pid(), "VmRSS"), threads0 = StatusOf(main->pid(), "Threads");

  std::vector<Overlay> overlays;
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kOverlays; ++i) {
    if (auto ws = OpenOverlay(ioc, testsupport::kOverlayPort)) overlays.push_back(std::move(ws));
  }
  const double open_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  main->WaitForStdout("\n" + std::to_string(kOverlays) + "\n");
  Settle();
  const long rss1 = StatusOf(main->pid(), "VmRSS"), threads1 = StatusOf(main->pid(), "Threads");
  unsigned extra_status = 0;
  OpenOverlay(ioc, testsupport::kOverlayPort, &extra_status);

  std::printf("\n1. Idle controller with %zu open overlays (opened in %.2f s):\n", overlays.size(), open_s);
  std::printf("   threads: %ld before, %ld with them open (%+ld)\n", threads0, threads1, threads1 - threads0);
  std::printf("   resident KiB: %ld before, %ld with them open: %.1f KiB per overlay\n", rss0, rss1,
              static_cast<double>(rss1 - rss0) / std::max<std::size_t>(overlays.size(), 1));
  std::printf("   overlay number %zu gets HTTP %u\n", kOverlays + 1, extra_status);
}

void MeasureExhaustedDescriptors(const std::string& binary) {
  auto main = StartController(binary, kExhaustedLimit);
  if (!main) return;
  asio::io_context ioc;
  std::vector<Overlay> overlays;
  while (auto ws = OpenOverlay(ioc, testsupport::kOverlayPort)) overlays.push_back(std::move(ws));
  // Connections the controller cannot accept wait in its listen queue and keep it readable.
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 20; ++i) {
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), testsupport::kOverlayPort), ec);
    if (!ec) waiting.push_back(std::move(s));
  }
  const double cpu0 = CpuSecondsOf(main->pid());
  std::this_thread::sleep_for(kCpuWindow);
  const double cpu = CpuSecondsOf(main->pid()) - cpu0;
  const auto window = std::chrono::duration<double>(kCpuWindow).count();
  const bool diagnostics_answered = testsupport::HttpGet(testsupport::kDiagnosticPort, "/debug/pprof/").status == 200;

  const std::size_t taken = overlays.size(), queued = waiting.size();
  overlays.clear();
  waiting.clear();
  auto closed = std::chrono::steady_clock::now();
  Overlay again;
  for (int attempt = 0; attempt < 30 && !again; ++attempt) again = OpenOverlay(ioc, testsupport::kOverlayPort);
  const double answer_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();

  std::printf("\n2. Controller limited to %llu descriptors:\n", static_cast<unsigned long long>(kExhaustedLimit));
  std::printf("   it took %zu overlays before the next upgrade went unanswered\n", taken);
  std::printf("   CPU while exhausted, with %zu more connections waiting: %.3f s in %.0f s = %.2f %% of a core\n",
              queued, cpu, window, 100 * cpu / window);
  std::printf("   diagnostics page while exhausted: %s\n", diagnostics_answered ? "answered" : "no answer");
  std::printf("   after the overlays closed a new overlay %s after %.2f s\n", again ? "was upgraded" : "was NOT upgraded",
              answer_s);
  std::string log = main->Stderr();
  auto first = log.find("accept failed");
  if (first != std::string::npos) {
    std::printf("   its log: %s", log.substr(log.rfind('\n', first) + 1, log.find('\n', first) - log.rfind('\n', first)).c_str());
  }
}

// One local overlay sends kFloodCommands commands of 1 MiB each as fast as the controller reads.
void MeasureCommandFlood(const std::string& binary) {
  constexpr int kFloodCommands = 3000;
  auto main = StartController(binary, 4 * kOverlays);
  if (!main) return;
  asio::io_context ioc;
  Overlay ws = OpenOverlay(ioc, testsupport::kOverlayPort);
  if (!ws) return;
  Settle();
  const long rss0 = StatusOf(main->pid(), "VmRSS");
  // A command of the admin form whose nickname makes it 1 MiB.
  const std::string command = R"({"DataType":99,"Nickname":")" + std::string((1 << 20) - 40, 'x') + R"("})";
  auto start = std::chrono::steady_clock::now();
  beast::error_code ec;
  int sent = 0;
  for (; sent < kFloodCommands && !ec; ++sent) ws->write(asio::buffer(command), ec);
  const double send_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Settle();
  const long hwm = StatusOf(main->pid(), "VmHWM"), rss1 = StatusOf(main->pid(), "VmRSS");
  std::this_thread::sleep_for(5s);
  const long rss2 = StatusOf(main->pid(), "VmRSS");
  std::string log = main->Stderr();
  std::size_t longest = 0;
  for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    longest = std::max(longest, end - at);
  }
  std::printf("\n3. One local overlay sends %d commands of 1 MiB (%d written in %.1f s):\n", kFloodCommands, sent, send_s);
  std::printf("   resident KiB: %ld before, peak %ld, %ld just after, %ld 5 s later\n", rss0, hwm, rss1, rss2);
  std::printf("   longest log line: %zu bytes\n", longest);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string taken = testsupport::ControllerPortsTaken(); !taken.empty()) {
    std::printf("%s\n", taken.c_str());
    return 1;
  }
  // This process holds the other end of every overlay.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const std::string binary = argc > 1 ? argv[1] : MAIN_BINARY;
  std::printf("controller: %s\n", binary.c_str());
  MeasureOpenOverlays(binary);
  MeasureExhaustedDescriptors(binary);
  MeasureCommandFlood(binary);
  return 0;
}
