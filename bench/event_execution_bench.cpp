// Cost of executing a key on a large configuration: 8 ports of 300 linkages each. A key that
// matches one linkage per port (8 relays of RelayType -1 posted, one per port, to queues whose
// handlers do nothing, so no backlog builds up), and a key that matches nothing. Figures per
// call: time (median and p99 of single calls, and Google Benchmark's mean), heap allocations made
// by the calling task, and posts that woke an idle queue handler (each borrows a pool thread).
// For comparison, the walk over every linkage that the key index replaces.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/key_index.h"
#include "controller/logic/key_selection.h"
#include "controller/logic/serial_dispatch.h"

// ---- allocations of the calling thread ----

namespace {
thread_local std::uint64_t allocations = 0;
}

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kPorts = 8;
constexpr int kLinkagesPerPort = 300;
const std::string kHitKey = "key-150";
const std::string kMissKey = "no such key";

// Relay handlers wait here while a benchmark holds them, so posts meet busy handlers.
std::mutex hold_mu;
std::condition_variable hold_cv;
bool held = false;  // guarded by hold_mu

void WaitWhileHeld() {
  std::unique_lock<std::mutex> lock(hold_mu);
  hold_cv.wait(lock, [] { return !held; });
}

void Hold(bool on) {
  std::lock_guard<std::mutex> lock(hold_mu);
  held = on;
  hold_cv.notify_all();
}

// Port i: linkages "key-0" .. "key-299", each with one relay of RelayType -1 on the port's grid.
void LoadLargeConfiguration() {
  auto& ports = app::MutableSettingModel().SerialSettings;
  ports.clear();
  for (int i = 0; i < kPorts; ++i) {
    model::SerialSettingModel port;
    port.SerialType = 0;
    for (int n = 0; n < kLinkagesPerPort; ++n) {
      model::KeyBoardLinkageModel linkage;
      linkage.Key = "key-" + std::to_string(n);
      model::RelayModel relay;
      relay.RelayDesc = "relay " + std::to_string(n);
      relay.RelayType = -1;
      relay.TimeType = 1;
      relay.RelayNumber = n % 4;
      relay.ModbusSubNo = (n / 4) % 4;
      linkage.RelayModels = {relay};
      port.KeyBoardLinkages.push_back(linkage);
    }
    ports.push_back(std::move(port));
  }
  logic::DeviceActions idle;
  idle.openRelay = [](std::int64_t, const model::RelayModel&) { WaitWhileHeld(); };
  idle.sendVoltage = [](std::int64_t, const model::VoltageRegulationModel&) {};
  idle.sendModbus = [](std::int64_t, const model::ModbusDataDownControlModel&) {};
  idle.sendDown = [](std::int64_t, const std::vector<model::DownDataModel>&) {};
  idle.startLottery = [](std::int64_t, std::int64_t) {};
  idle.announce = [](const std::string&) {};
  for (int i = 0; i < kPorts; ++i) logic::CreateDispatchQueues(i, app::SettingModel.SerialSettings[i], idle);
  logic::ResetKeyIndex();
  logic::BuildKeyIndex();
}

std::uint64_t Wakeups() {
  std::uint64_t total = 0;
  logic::mapSerialRelayMsg.for_each([&](const auto&, const auto& q) { total += q->wakeups(); });
  return total;
}

// Waits until every relay queue is idle and empty (or, with `busy`, until the hit key's queues
// all have a handler running).
void AwaitQueues(bool busy) {
  for (;;) {
    bool done = true;
    logic::mapSerialRelayMsg.for_each([&](const auto& key, const auto& q) {
      if (busy) {
        for (int i = 0; i < kPorts; ++i) {
          if (key == logic::RelayQueueKey(i, 150 % 4, (150 / 4) % 4)) done = done && q->busy();
        }
      } else {
        done = done && !q->busy() && q->size() == 0;
      }
    });
    if (done) return;
    std::this_thread::yield();
  }
}

std::uint64_t Posts() {
  std::uint64_t waiting = 0;
  logic::mapSerialRelayMsg.for_each([&](const auto&, const auto& q) { waiting += q->size(); });
  return waiting;
}

void Execute(benchmark::State& state, const std::string& key) {
  const std::uint64_t wakeups0 = Wakeups();
  const std::uint64_t allocations0 = allocations;
  for (auto _ : state) logic::EventExecution(key, 0);
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs/call"] = static_cast<double>(allocations - allocations0) / n;
  state.counters["wakeups/call"] = static_cast<double>(Wakeups() - wakeups0) / n;
}

void BM_ExecuteMatchingKey(benchmark::State& state) { Execute(state, kHitKey); }
BENCHMARK(BM_ExecuteMatchingKey);

// The same with every handler already busy, so no post wakes one: the cost of the call itself.
// Batches of 2000 calls, each started with the handlers held and drained after (untimed).
void BM_ExecuteMatchingKeyHandlersBusy(benchmark::State& state) {
  constexpr int kBatch = 64;  // a short backlog: the queues stay small and in cache, as in live use
  std::uint64_t timed_allocations = 0, timed_wakeups = 0, a0 = 0, w0 = 0;
  int batch = 0;
  auto endBatch = [&] {
    timed_allocations += allocations - a0;
    timed_wakeups += Wakeups() - w0;
  };
  for (auto _ : state) {
    if (batch == 0) {
      state.PauseTiming();
      Hold(false);
      AwaitQueues(false);
      Hold(true);
      logic::EventExecution(kHitKey, 0);  // wakes each handler, which then waits with its item
      AwaitQueues(true);
      a0 = allocations;
      w0 = Wakeups();
      state.ResumeTiming();
    }
    logic::EventExecution(kHitKey, 0);
    if (++batch == kBatch) {
      batch = 0;
      endBatch();
    }
  }
  if (batch != 0) endBatch();
  Hold(false);
  AwaitQueues(false);
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs/call"] = static_cast<double>(timed_allocations) / n;
  state.counters["wakeups/call"] = static_cast<double>(timed_wakeups) / n;
}
BENCHMARK(BM_ExecuteMatchingKeyHandlersBusy);

void BM_ExecuteKeyMatchingNothing(benchmark::State& state) { Execute(state, kMissKey); }
BENCHMARK(BM_ExecuteKeyMatchingNothing);

// What one execution would cost to find its relays by walking every linkage of every port.
void BM_WalkEveryLinkage(benchmark::State& state) {
  const auto& ports = app::SettingModel.SerialSettings;
  for (auto _ : state) {
    std::size_t relays = 0;
    for (const auto& port : ports) relays += logic::GetKeyBoradLinkage(kHitKey, port).size();
    benchmark::DoNotOptimize(relays);
  }
}
BENCHMARK(BM_WalkEveryLinkage);

// Single calls timed one by one: median and p99 in ns.
void PrintPercentiles(const char* name, const std::string& key) {
  constexpr int kCalls = 100000;
  std::vector<double> ns;
  ns.reserve(kCalls);
  const std::uint64_t wakeups0 = Wakeups();
  const std::uint64_t allocations0 = allocations;
  for (int i = 0; i < kCalls; ++i) {
    auto start = std::chrono::steady_clock::now();
    logic::EventExecution(key, 0);
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  const std::uint64_t allocs = allocations - allocations0;  // before the vector below allocates
  std::printf("%-28s median %8.0f ns   p99 %8.0f ns   allocations/call %.2f   wake-ups/call %.2f\n", name,
              bench::Percentile(ns, 0.5), bench::Percentile(ns, 0.99), static_cast<double>(allocs) / kCalls,
              static_cast<double>(Wakeups() - wakeups0) / kCalls);
}

}  // namespace

int main(int argc, char** argv) {
  LoadLargeConfiguration();
  std::printf("%d ports x %d linkages; matching key: %d relays posted per call\n", kPorts, kLinkagesPerPort, kPorts);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintPercentiles("single calls, matching key", kHitKey);
  PrintPercentiles("single calls, no match", kMissKey);
  std::printf("relay items still waiting at the end: %llu; pool threads at most %zu\n",
              static_cast<unsigned long long>(Posts()), common::pool_stats().peak_threads);
  benchmark::Shutdown();
  return 0;
}
