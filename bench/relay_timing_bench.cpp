// Timing of the relay actions on pseudo-terminal ports, real clock:
//  - key executed -> first byte of its frame on an idle port (EventExecution, and for comparison a
//    relay put straight on its dispatch queue), p50/p99 over 1,000 executions;
//  - on-time accuracy: arrival gap between a relay's on and off frames minus its Duration, at
//    100 ms and 1 s;
//  - throughput of a port at the default 30 ms gap under a backlog of 3,000 zero-duration relay
//    actions spread over the port's 16 relay queues, against one frame per 30 ms.
// The actions' console log goes to /dev/null while measuring (one line per action).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "bench/bench_support.h"
#include "controller/app/state.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/serial.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace logic;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

enum Port : std::int64_t { kFastPort, kDefaultPort };
constexpr std::int64_t kFastGapMs = 1;  // SerialIntervalTime of the latency and accuracy port
constexpr const char* kKey = "bench key";
constexpr std::size_t kLatencySamples = 1000;
constexpr std::size_t kBacklog = 3000;
constexpr std::size_t kFrameSize = 8;  // a Modbus relay frame

std::vector<std::unique_ptr<serial_test::FakeSerialDevice>>& Devices() {
  static std::vector<std::unique_ptr<serial_test::FakeSerialDevice>> devices;
  return devices;
}

model::RelayModel Relay(std::int64_t number, std::int64_t sub, std::int64_t duration, std::int64_t closeDuration) {
  model::RelayModel r;
  r.RelayDesc = "bench";
  r.RelayType = 1;
  r.RelayNumber = number;
  r.ModbusSubNo = sub;
  r.TimeType = 1;
  r.Duration = duration;
  r.CloseDuration = closeDuration;
  return r;
}

// Port 0: 1 ms gap, the key's relay (relay 0 of board 1, on and left on). Port 1: the default gap.
void BuildPorts() {
  const std::string dir = serial_test::TempDir();
  for (std::int64_t gap : {kFastGapMs, std::int64_t{0}}) {
    Devices().push_back(std::make_unique<serial_test::FakeSerialDevice>(dir + "/relay" + std::to_string(gap)));
    Devices().back()->RequestRealtimeReader();
    model::SerialSettingModel e;
    e.SerialDesc = "relay gap " + std::to_string(gap);
    e.SerialPortNumber = Devices().back()->link();
    e.BaudRate = 115200;
    e.DataBit = 8;
    e.SerialIntervalTime = gap;
    e.SerialType = 0;
    if (gap == kFastGapMs) {
      model::KeyBoardLinkageModel linkage;
      linkage.Key = kKey;
      linkage.RelayModels = {Relay(0, 1, 0, 0)};
      e.KeyBoardLinkages = {linkage};
    }
    app::MutableSettingModel().SerialSettings.push_back(e);
  }
  LoadSerial();
  app::SettingLoaded = true;
}

double Micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Time from `trigger` to the first byte of the frame it causes on the idle fast port.
std::vector<double> FirstByteLatencies(const std::function<void()>& trigger) {
  auto& device = *Devices()[kFastPort];
  std::vector<double> us;
  for (std::size_t k = 0; k < kLatencySamples; ++k) {
    device.Clear();
    std::this_thread::sleep_for(3ms);  // the port is idle: its last frame is well past the gap
    const auto start = Steady::now();
    trigger();
    auto chunks = device.WaitChunks(1, 1s);
    if (chunks.empty()) return {};
    us.push_back(Micros(chunks[0].at - start));
  }
  return us;
}

void BM_KeyToFirstByte(benchmark::State& state) {
  const bool throughKey = state.range(0) == 1;
  auto queue = *mapSerialRelayMsg.get(RelayQueueKey(kFastPort, 0, 1));
  const model::RelayModel relay = Relay(0, 1, 0, 0);
  std::vector<double> us;
  for (auto _ : state) {
    us = throughKey ? FirstByteLatencies([] { EventExecution(kKey, 0); }) : FirstByteLatencies([&] { queue->put(relay); });
  }
  const char* what = throughKey ? "EventExecution(key)      " : "relay put on its queue   ";
  if (us.empty()) {
    std::printf("first byte, %s: no frame arrived\n", what);
    return;
  }
  state.counters["p50_us"] = bench::Percentile(us, 0.50);
  state.counters["p99_us"] = bench::Percentile(us, 0.99);
  std::printf("first byte, %s: p50 %.0f us, p99 %.0f us, max %.0f us over %zu executions (goal p99 <= 1000 us)\n", what,
              bench::Percentile(us, 0.50), bench::Percentile(us, 0.99), bench::Percentile(us, 1.0), us.size());
}

// Arrival gap of the on and off frames minus Duration, for `samples` actions of `durationMs`.
std::vector<double> OnTimeErrors(std::int64_t durationMs, std::size_t samples) {
  auto& device = *Devices()[kFastPort];
  auto queue = *mapSerialRelayMsg.get(RelayQueueKey(kFastPort, 1, 1));
  const model::RelayModel relay = Relay(1, 1, durationMs, 1);
  std::vector<double> us;
  for (std::size_t k = 0; k < samples; ++k) {
    device.Clear();
    queue->put(relay);
    auto chunks = device.WaitChunks(2, std::chrono::milliseconds(durationMs) + 2s);
    if (chunks.size() < 2) break;  // on and off arrive far apart, never in one read
    us.push_back(Micros(chunks[1].at - chunks[0].at) - static_cast<double>(durationMs) * 1000.0);
    std::this_thread::sleep_for(5ms);  // the action's 1 ms off-time ends
  }
  return us;
}

void BM_OnTimeAccuracy(benchmark::State& state) {
  const std::int64_t durationMs = state.range(0);
  const auto samples = static_cast<std::size_t>(state.range(1));
  std::vector<double> us;
  for (auto _ : state) us = OnTimeErrors(durationMs, samples);
  if (us.empty()) return;
  state.counters["p50_us"] = bench::Percentile(us, 0.50);
  state.counters["p99_us"] = bench::Percentile(us, 0.99);
  std::printf("on-time %4lld ms: off minus on minus Duration p50 %+.0f us, p99 %+.0f us, min %+.0f us, max %+.0f us over %zu "
              "actions (goal: >= -500 us, p99 <= +2000 us)\n",
              static_cast<long long>(durationMs), bench::Percentile(us, 0.50), bench::Percentile(us, 0.99),
              bench::Percentile(us, 0.0), bench::Percentile(us, 1.0), us.size());
}

void BM_BacklogThroughput(benchmark::State& state) {
  auto& device = *Devices()[kDefaultPort];
  double perSecond = 0;
  std::size_t arrived = 0;
  for (auto _ : state) {
    device.Clear();
    // Spread over the 16 relay queues of the port (relays 0-3 of boards 0-3), one frame each.
    for (std::size_t k = 0; k < kBacklog; ++k) {
      const auto r = static_cast<std::int64_t>(k % 4), s = static_cast<std::int64_t>(k / 4 % 4);
      (*mapSerialRelayMsg.get(RelayQueueKey(kDefaultPort, r, s)))->put(Relay(r, s, 0, 0));
    }
    // A late reader may take two frames in one read: frames are counted by their bytes.
    device.WaitBytes(kBacklog * kFrameSize, 30ms * kBacklog + 30s);
    auto chunks = device.WaitChunks(0, 0ms);
    std::size_t bytes = 0;
    for (const auto& c : chunks) bytes += c.bytes.size();
    arrived = bytes / kFrameSize;
    if (arrived > 1) perSecond = static_cast<double>(arrived - 1) / std::chrono::duration<double>(chunks.back().at - chunks.front().at).count();
  }
  const double ideal = 1000.0 / 30.0;
  state.counters["frames_per_s"] = perSecond;
  std::printf("backlog of %zu relay actions at the default 30 ms gap: %zu frames, %.2f frames/s = %.1f %% of one per 30 ms "
              "(goal >= 95 %%)\n",
              kBacklog, arrived, perSecond, 100.0 * perSecond / ideal);
}

}  // namespace

int main(int argc, char** argv) {
  BuildPorts();
  std::printf("device-side reader %s\n", Devices()[0]->realtime_reader() ? "runs real-time (SCHED_FIFO)" : "runs at normal priority");
  // The actions log a line each; measured without a terminal behind standard error.
  std::fflush(stderr);
  const int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) ::dup2(devnull, 2);
  benchmark::RegisterBenchmark("BM_KeyToFirstByte/queue", BM_KeyToFirstByte)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_KeyToFirstByte/key", BM_KeyToFirstByte)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_OnTimeAccuracy", BM_OnTimeAccuracy)->Args({100, 100})->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_OnTimeAccuracy", BM_OnTimeAccuracy)->Args({1000, 20})->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_BacklogThroughput", BM_BacklogThroughput)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
