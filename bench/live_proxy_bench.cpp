// What recording a show through the live room's proxy costs. A live room stands in for the
// live-data tool, the proxy (live_room --proxy) sits between it and a ReconnectingClient reading
// as the controller does. Prints, for a burst of 100,000 messages sent as fast as the tool can and
// for 2,000 messages/s over 10 s: messages/s through the proxy, tool send -> client latency
// p50/p99 (through the proxy; bench/live_client_bench gives the direct figure), the lines the
// session file got, the CPU time of the proxy (and of the tool, for scale) and the proxy's peak
// resident memory. Prints figures; asserts nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "controller/logic/LiveWebSoket.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  std::mutex mu;
  std::vector<double> latency_ms;  // guarded by mu
  std::chrono::steady_clock::time_point first, last;  // guarded by mu
  std::atomic<std::size_t> received{0};
};

// The port in a live room's first line ("live room on ws://127.0.0.1:PORT/...").
std::string RoomPort(testsupport::ChildProcess& room) {
  if (!room.WaitForStdout("live room on ")) return "";
  const std::string out = room.Stdout(), head = "live room on ws://127.0.0.1:";
  const std::string rest = out.substr(out.find(head) + head.size());
  return rest.substr(0, rest.find('/'));
}

std::size_t Lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

void Measure(const char* name, std::size_t count, double delay_ms) {
  auto dir = testsupport::FreshDir("live_proxy_bench");
  // The tool waits a second before its first message, so the client is connected by then.
  testsupport::WriteFile(dir / "script.txt", "1000\n" + bench::GiftScript(count, delay_ms));
  fs::create_directories(dir / "proxy");
  testsupport::ChildProcess tool(LIVE_ROOM_BINARY, {"--script", "script.txt", "--port", "0"}, dir);
  const std::string tool_port = RoomPort(tool);
  testsupport::ChildProcess proxy(LIVE_ROOM_BINARY, {"--proxy", "ws://127.0.0.1:" + tool_port + "/", "--record",
                                                     (dir / "session.txt").string(), "--port", "0"}, dir / "proxy");
  const std::string proxy_port = tool_port.empty() ? "" : RoomPort(proxy);
  if (proxy_port.empty()) return (void)std::printf("%s: the rooms did not start: %s%s\n", name, tool.Stderr().c_str(), proxy.Stderr().c_str());

  auto run = std::make_shared<Run>();
  run->latency_ms.reserve(count);
  logic::ReconnectingClientOptions options;
  options.onMessage = [run](std::string message) {
    const std::int64_t sent = std::strtoll(message.c_str() + message.find("\"TimeSpan\":") + 11, nullptr, 10);
    const double ms = static_cast<double>(bench::NowMicros() - sent) / 1000.0;
    std::lock_guard<std::mutex> lock(run->mu);
    if (run->latency_ms.empty()) run->first = std::chrono::steady_clock::now();
    run->last = std::chrono::steady_clock::now();
    run->latency_ms.push_back(ms);
    run->received.fetch_add(1);
  };
  auto client = logic::ReconnectingClient::Create("ws://127.0.0.1:" + proxy_port + "/", options);
  if (auto status = client->Connect(); !status.ok()) return (void)std::printf("%s: %s\n", name, status.message().c_str());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (run->received.load() < count && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  client->Close();

  const double cpu = testsupport::CpuSecondsOf(proxy.pid()), tool_cpu = testsupport::CpuSecondsOf(tool.pid());
  const long peak_kib = testsupport::StatusOf(proxy.pid(), "VmHWM");
  const std::size_t recorded = Lines(testsupport::ReadFile(dir / "session.txt"));
  std::lock_guard<std::mutex> lock(run->mu);
  const double seconds = std::chrono::duration<double>(run->last - run->first).count();
  std::printf("%-24s %7zu/%zu through  %8.0f msg/s  latency p50 %7.3f ms  p99 %7.3f ms  recorded %zu  "
              "proxy CPU %.2f s (the tool's %.2f s)  peak RSS %.1f MiB\n",
              name, run->latency_ms.size(), count, seconds > 0 ? static_cast<double>(run->latency_ms.size() - 1) / seconds : 0.0,
              bench::Percentile(run->latency_ms, 0.5), bench::Percentile(run->latency_ms, 0.99), recorded, cpu, tool_cpu,
              static_cast<double>(peak_kib) / 1024.0);
}

}  // namespace

int main() {
  std::printf("live room proxy: tool -> proxy (recording) -> client\n");
  Measure("burst 100,000", 100000, 0);
  Measure("2,000/s for 10 s", 20000, 0.5);
  return 0;
}
