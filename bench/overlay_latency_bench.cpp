// Overlay server figures: time from a message put on app::Chanwebsokemsg to its arrival at one
// connected overlay (p50/p99/max), and the resident memory and threads each open overlay costs,
// measured in a child process that runs only the overlay server.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "common/clock.h"
#include "controller/app/state.h"
#include "tests/unit/controller/overlay_test_beast.h"
#include "tests/unit/controller/overlay_test_client.h"
#include "tests/unit/controller/overlay_test_server.h"
#include "tests/support/proc_stats.h"
#include "bench/bench_support.h"

using namespace logic;

namespace {

using bench::Percentile;

using testsupport::StatusOf;

using namespace overlay_test;
using Clock = std::chrono::steady_clock;

// The broadcast pauses 200 ms after each overlay; between two samples the bench waits for that
// pause to end, shortened by running the clock 1000 times faster. The pause follows delivery,
// so it is not part of the time measured.
constexpr double kClockSpeed = 1000;
constexpr auto kBetweenSamples = Millis(1);

OverlayServer& StartBroadcastServer() {
  static auto server = [] {
    auto s = OverlayServer::Create([](const Command&) {});
    s->Register(SharedListener::Get().routes);
    common::spawn([s] { s->BroadcastLoop(app::Chanwebsokemsg); });
    return s;
  }();
  return *server;
}

void BM_ChanwebsokemsgToOverlay(benchmark::State& state) {
  OverlayServer& server = StartBroadcastServer();
  common::Clock::set_speed(kClockSpeed);
  OverlayClient client("127.0.0.1", SharedListener::Get().port);
  // The handshake completes before the server lists the connection, and the previous run's
  // overlay may still be listed: start once this overlay is the only one.
  WaitUntil([&] {
    auto listed = server.Connections();
    return listed.size() == 1 && listed[0]->Peer().port() == client.Local().port();
  });
  const std::string message = R"({"MsgType":1,"Datas":")" + std::string(state.range(0), 'x') + "\"}";
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    app::Chanwebsokemsg.put(message);
    auto got = client.Next();
    auto elapsed = std::chrono::duration<double>(Clock::now() - start);
    if (!got) {
      state.SkipWithError("message did not arrive");
      break;
    }
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
    std::this_thread::sleep_for(kBetweenSamples);
  }
  common::Clock::set_speed(1);
  if (micros.empty()) return;
  state.counters["p50_us"] = Percentile(micros, 0.50);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  state.counters["max_us"] = Percentile(micros, 1.0);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_ChanwebsokemsgToOverlay)->Arg(64)->Arg(4096)->Arg(65536)->Iterations(2000)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- memory and threads per open overlay, in a child that runs only the overlay server ----

struct ServerChild {
  pid_t pid = -1;
  unsigned short port = 0;
};

// Forked before this process starts any thread; the child serves until it is killed.
ServerChild StartServerChild() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    StartBroadcastServer();
    unsigned short port = SharedListener::Get().port;
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  ServerChild child{pid, 0};
  if (read(fds[0], &child.port, sizeof child.port) != sizeof child.port) child.pid = -1;
  close(fds[0]);
  return child;
}

using RawOverlay = std::unique_ptr<websocket::stream<tcp::socket>>;

std::vector<RawOverlay> OpenOverlays(asio::io_context& ioc, unsigned short port, std::size_t count) {
  std::vector<RawOverlay> overlays;
  for (std::size_t i = 0; i < count; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws->handshake("127.0.0.1", "/ws");
    overlays.push_back(std::move(ws));
  }
  return overlays;
}

void ReportPerConnectionCost(const ServerChild& child, std::size_t count) {
  asio::io_context ioc;
  OpenOverlays(ioc, child.port, 1).front()->close(websocket::close_code::normal);  // warm up lazy state
  std::this_thread::sleep_for(Millis(200));
  const long rss0 = StatusOf(child.pid, "VmRSS"), threads0 = StatusOf(child.pid, "Threads");

  auto overlays = OpenOverlays(ioc, child.port, count);
  std::this_thread::sleep_for(Millis(200));  // the server lists each one just after its handshake
  const long rss1 = StatusOf(child.pid, "VmRSS"), threads1 = StatusOf(child.pid, "Threads");
  for (auto& ws : overlays) ws->close(websocket::close_code::going_away);
  overlays.clear();
  std::this_thread::sleep_for(Millis(500));
  const long rss2 = StatusOf(child.pid, "VmRSS"), threads2 = StatusOf(child.pid, "Threads");
  std::this_thread::sleep_for(common::kIdleRetire + std::chrono::seconds(3));
  const long rss3 = StatusOf(child.pid, "VmRSS"), threads3 = StatusOf(child.pid, "Threads");

  std::printf("\nOverlay server alone, %zu overlays opened then closed:\n", count);
  std::printf("  resident KiB: %ld idle, %ld open (%.1f KiB per overlay), %ld just after close, %ld after %lld s\n",
              rss0, rss1, static_cast<double>(rss1 - rss0) / count, rss2, rss3,
              static_cast<long long>((common::kIdleRetire + std::chrono::seconds(3)).count()));
  std::printf("  threads: %ld idle, %ld open (%.2f per overlay), %ld just after close, %ld after idle retirement\n",
              threads0, threads1, static_cast<double>(threads1 - threads0) / count, threads2, threads3);
  std::printf("  peak resident KiB of the server: %ld\n", StatusOf(child.pid, "VmHWM"));
}

}  // namespace

int main(int argc, char** argv) {
  ServerChild child = StartServerChild();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (child.pid > 0) {
    ReportPerConnectionCost(child, 1000);
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
  std::printf("  peak resident KiB of this benchmark process: %ld\n", StatusOf(getpid(), "VmHWM"));
}
