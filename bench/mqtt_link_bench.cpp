// The MQTT link under a steady stream: a publisher process sends 1,000 QoS-1 messages a second
// for 10 s (MQTT_BENCH_SECONDS for another length) through a local mosquitto to the link, whose
// receive loop decodes each and starts its receiver task. Prints publish -> entry of the receiver
// task p50/p99/max (before any game lock: the receiver only stamps), messages lost, the process's
// peak threads and resident memory, and the pool's peak threads. Goal: p99 <= 2 ms.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/chan.h"
#include "common/task.h"
#include "controller/logic/mqtt_dispatch.h"
#include "controller/logic/mqtt_link.h"
#include "tests/support/mosquitto.h"
#include "tests/support/proc_stats.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRate = 1000;  // messages a second
const testsupport::MqttAccount kRig{"benchrig", "bench-rig-pw"};
const testsupport::MqttAccount kFront{"benchfront", "bench-front-pw"};

int Seconds() {
  const char* env = std::getenv("MQTT_BENCH_SECONDS");
  return env != nullptr ? std::max(1, std::atoi(env)) : 10;
}

// The steady clock is one clock for every process of the machine.
std::int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The publisher, in a process of its own so that its Paho threads are not the link's: waits for
// a byte on `go`, then publishes `count` messages on a fixed schedule, each stamped with its
// send time. Never returns.
[[noreturn]] void Publish(std::uint16_t port, int go, int count) {
  char byte = 0;
  if (::read(go, &byte, 1) != 1) ::_exit(2);
  testsupport::MqttPublisher front(port, kFront, "bench-publisher");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kRate));
    const std::string payload = R"({"type":"gift","oid":"b)" + std::to_string(i) + R"(","key":")" +
                                std::to_string(SteadyMicros()) + R"(","RelayModels":[{"Frequency":1}]})";
    if (!front.PublishAsync(kRig.user, payload)) ::_exit(3);
  }
  std::this_thread::sleep_for(2s);  // let the last acknowledgements come in
  ::_exit(0);
}

void BM_PublishToReceiver(benchmark::State& state) {
  for (auto _ : state) {
    const int count = kRate * Seconds();
    testsupport::Mosquitto broker({kRig, kFront}, {{kRig.user, "read", kRig.user}, {kFront.user, "write", "#"}});
    if (!broker.Running()) return (void)std::printf("mosquitto did not start\n");
    int go[2];
    if (::pipe(go) != 0) return;
    // Forked before the link makes any thread.
    const pid_t publisher = ::fork();
    if (publisher == 0) Publish(broker.port(), go[0], count);
    ::close(go[0]);

    std::mutex mu;
    std::vector<double> latencies;  // guarded by mu
    latencies.reserve(count);
    std::atomic<int> received{0};
    logic::MqttReceivers receivers;
    receivers[logic::kMqttPinBallGame] = [&](model::MqttMsgModel m) {
      const double us = static_cast<double>(SteadyMicros() - std::stoll(m.key));
      std::lock_guard lock(mu);
      latencies.push_back(us);
      received.fetch_add(1);
    };
    common::Chan<std::string> inbox(100);  // messageChan's capacity
    logic::MqttLinkOptions options;
    options.port = broker.port();
    options.userName = kRig.user;
    options.password = kRig.password;
    logic::MqttLink link(options, inbox);
    if (auto s = link.Start(); !s.ok()) return (void)std::printf("link: %s\n", s.message().c_str());
    std::thread loop([&] { logic::MqttReceiveLoop(inbox, logic::kMqttPinBallGame, receivers); });

    (void)!::write(go[1], "g", 1);
    long peakThreads = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds() + 10);
    while (received.load() < count && std::chrono::steady_clock::now() < deadline) {
      peakThreads = std::max(peakThreads, testsupport::StatusOf(::getpid(), "Threads"));
      std::this_thread::sleep_for(50ms);
    }
    ::waitpid(publisher, nullptr, 0);
    inbox.close();
    loop.join();
    while (logic::RunningMqttReceivers() > 0) std::this_thread::sleep_for(1ms);

    std::lock_guard lock(mu);
    std::printf("MQTT publish -> receiver task entry, %d QoS-1 messages at %d/s: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                count, kRate, bench::Percentile(latencies, 0.5) / 1000, bench::Percentile(latencies, 0.99) / 1000,
                bench::Percentile(latencies, 1.0) / 1000);
    std::printf("  received %zu of %d; peak threads %ld (pool peak %zu); resident %ld KiB, peak %ld KiB\n",
                latencies.size(), count, peakThreads, common::pool_stats().peak_threads,
                testsupport::StatusOf(::getpid(), "VmRSS"), testsupport::StatusOf(::getpid(), "VmHWM"));
    ::close(go[1]);
  }
}
BENCHMARK(BM_PublishToReceiver)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
