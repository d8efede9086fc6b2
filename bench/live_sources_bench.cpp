// What one live source costs from the wire to the game handler: the simulated live room (the
// LIVE_ROOM_BINARY child process) read by a ReconnectingClient whose messages go through the
// routing and the bounded handler tasks to a registered handler. Prints, for a burst of 100,000
// messages to a no-op handler: messages/s, send→handler latency p50/p99 and peak threads; and for
// 2,000 messages/s over 30 s to handlers that block 100 ms each: peak running handlers, peak
// backlog, peak threads and how many messages were handled. Prints figures; asserts nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/task.h"
#include "controller/logic/LiveWebSoket.h"
#include "controller/logic/live_sources.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"
#include "bench/bench_support.h"

namespace {

using bench::NowMicros;

using std::chrono::microseconds;
using logic::LiveHandlerKind;

struct Run {
  std::mutex mu;
  std::vector<std::int64_t> latency_us;  // guarded by mu
  std::atomic<std::size_t> handled{0};
  std::chrono::steady_clock::time_point first, last;  // guarded by mu
};

void Measure(const char* name, std::size_t count, double delay_ms, std::chrono::milliseconds handler_blocks) {
  auto dir = testsupport::FreshDir("live_sources_bench");
  testsupport::WriteFile(dir / "script.txt", bench::GiftScript(count, delay_ms));
  testsupport::ChildProcess room(LIVE_ROOM_BINARY, {"--script", "script.txt", "--port", "0"}, dir);
  if (!room.WaitForStdout("live room on ")) return (void)std::printf("%s: the live room did not start\n", name);
  std::string out = room.Stdout();
  std::string port = out.substr(out.find(':', out.find("127.0.0.1")) + 1);
  port = port.substr(0, port.find('/'));

  auto run = std::make_shared<Run>();
  run->latency_us.reserve(count);
  logic::RegisterLiveHandler(LiveHandlerKind::KOLiveMsg, [run, handler_blocks](const std::string& message, int) {
    auto at = message.find("\"TimeSpan\":");
    std::int64_t sent = std::strtoll(message.c_str() + at + 11, nullptr, 10);
    std::int64_t now = NowMicros();
    {
      std::lock_guard<std::mutex> lock(run->mu);
      if (run->latency_us.empty()) run->first = std::chrono::steady_clock::now();
      run->last = std::chrono::steady_clock::now();
      run->latency_us.push_back(now - sent);
    }
    if (handler_blocks.count() > 0) std::this_thread::sleep_for(handler_blocks);
    run->handled.fetch_add(1);
  });
  auto dispatcher = logic::LiveDispatcher::Create(0, [] { return LiveHandlerKind::KOLiveMsg; });
  logic::ReconnectingClientOptions options;
  options.onMessage = [dispatcher](std::string message) { dispatcher->Deliver(std::move(message)); };
  auto client = logic::ReconnectingClient::Create("ws://127.0.0.1:" + port + "/", options);
  if (auto status = client->Connect(); !status.ok()) return (void)std::printf("%s: %s\n", name, status.message().c_str());

  long peak_threads = 0;
  std::size_t peak_backlog = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (run->handled.load() < count && std::chrono::steady_clock::now() < give_up) {
    peak_threads = std::max(peak_threads, testsupport::StatusOf(::getpid(), "Threads"));
    peak_backlog = std::max(peak_backlog, dispatcher->Stats().backlog);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  client->Close();
  auto stats = dispatcher->Stats();
  logic::RegisterLiveHandler(LiveHandlerKind::KOLiveMsg, {});

  std::lock_guard<std::mutex> lock(run->mu);
  auto& l = run->latency_us;
  if (l.empty()) return (void)std::printf("%s: nothing arrived\n", name);
  std::sort(l.begin(), l.end());
  double seconds = std::chrono::duration<double>(run->last - run->first).count();
  std::printf("%-34s handled %zu/%zu  %8.0f msg/s  send→handler p50 %8.3f ms  p99 %8.3f ms  peak threads %ld  "
              "peak running handlers %zu (cap %zu)  peak backlog %zu\n",
              name, run->handled.load(), count, seconds > 0 ? static_cast<double>(l.size() - 1) / seconds : 0.0,
              l[l.size() / 2] / 1000.0, l[l.size() * 99 / 100] / 1000.0, peak_threads, stats.peakRunning,
              logic::kMaxHandlerTasksPerSource, peak_backlog);
}

}  // namespace

int main() {
  std::printf("live source intake: room → client → routing → handler tasks (threads at start: %ld)\n",
              testsupport::StatusOf(::getpid(), "Threads"));
  Measure("burst of 100,000, no-op handler", 100000, 0, std::chrono::milliseconds(0));
  Measure("2,000 msg/s for 30 s, 100 ms handler", 60000, 0.5, std::chrono::milliseconds(100));
  std::printf("pool: peak threads %zu, tasks that waited for a thread %llu, refused %llu\n",
              common::pool_stats().peak_threads, static_cast<unsigned long long>(common::pool_stats().waited),
              static_cast<unsigned long long>(common::pool_stats().refused));
  return 0;
}
