// What one live source costs the client that reads it. Starts the simulated live room (the
// LIVE_ROOM_BINARY child process) and reads it with a ReconnectingClient whose onMessage only
// takes the send time out of the message. Prints, for a burst of 100,000 messages sent as fast as
// the room can, and for 2,000 messages/s over 10 s: messages/s, send→onMessage latency p50/p99,
// and this process's peak threads. Prints figures; asserts nothing.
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
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"
#include "bench/bench_support.h"

namespace {

using bench::NowMicros;

using std::chrono::microseconds;

struct Run {
  std::mutex mu;
  std::vector<std::int64_t> latency_us;  // guarded by mu
  std::atomic<std::size_t> received{0};
  std::chrono::steady_clock::time_point first, last;  // guarded by mu
};

void Measure(const char* name, std::size_t count, double delay_ms) {
  auto dir = testsupport::FreshDir("live_client_bench");
  testsupport::WriteFile(dir / "script.txt", bench::GiftScript(count, delay_ms));
  testsupport::ChildProcess room(LIVE_ROOM_BINARY, {"--script", "script.txt", "--port", "0"}, dir);
  if (!room.WaitForStdout("live room on ")) {
    std::printf("%s: the live room did not start: %s\n", name, room.Stderr().c_str());
    return;
  }
  std::string out = room.Stdout();
  std::string port = out.substr(out.find(':', out.find("127.0.0.1")) + 1);
  port = port.substr(0, port.find('/'));

  auto run = std::make_shared<Run>();
  run->latency_us.reserve(count);
  logic::ReconnectingClientOptions options;
  options.onMessage = [run](std::string message) {
    auto at = message.find("\"TimeSpan\":");
    std::int64_t sent = std::strtoll(message.c_str() + at + 11, nullptr, 10);
    std::int64_t now = NowMicros();
    std::lock_guard<std::mutex> lock(run->mu);
    if (run->latency_us.empty()) run->first = std::chrono::steady_clock::now();
    run->last = std::chrono::steady_clock::now();
    run->latency_us.push_back(now - sent);
    run->received.fetch_add(1);
  };
  auto client = logic::ReconnectingClient::Create("ws://127.0.0.1:" + port + "/", options);
  if (auto status = client->Connect(); !status.ok()) {
    std::printf("%s: %s\n", name, status.message().c_str());
    return;
  }
  long peak_threads = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (run->received.load() < count && std::chrono::steady_clock::now() < give_up) {
    peak_threads = std::max(peak_threads, testsupport::StatusOf(::getpid(), "Threads"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  client->Close();

  std::lock_guard<std::mutex> lock(run->mu);
  auto& l = run->latency_us;
  if (l.empty()) return (void)std::printf("%s: nothing arrived\n", name);
  std::sort(l.begin(), l.end());
  double seconds = std::chrono::duration<double>(run->last - run->first).count();
  std::printf("%-28s %7zu/%zu messages  %9.0f msg/s  latency p50 %7.3f ms  p99 %7.3f ms  peak threads %ld\n", name,
              l.size(), count, seconds > 0 ? static_cast<double>(l.size() - 1) / seconds : 0.0,
              l[l.size() / 2] / 1000.0, l[l.size() * 99 / 100] / 1000.0, peak_threads);
}

}  // namespace

int main() {
  std::printf("live source client against the simulated live room (pool threads at start: %zu)\n",
              common::pool_stats().threads);
  Measure("burst of 100,000", 100000, 0);
  Measure("2,000 msg/s for 10 s", 20000, 0.5);
  std::printf("pool: peak threads %zu, tasks that waited for a thread %llu\n", common::pool_stats().peak_threads,
              static_cast<unsigned long long>(common::pool_stats().waited));
  return 0;
}
