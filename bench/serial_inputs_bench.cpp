// Reaction times and idle cost of the serial inputs. In process, with the ports built by
// LoadSerial on pseudo-terminals: (1) an input-bit report on a listener-3 port to the first byte of
// the relay frame its key sends on another, idle port; (2) a register level changing in a polled
// module (listener 2) to the first byte of its key's relay frame. Then the real `main`: (3) its CPU
// time while the modules of a listener 2, 4 and 6 port and the monitor port are unplugged
// (SERIAL_INPUTS_UNPLUGGED_S seconds, default 60), beside the same time with them plugged in.
// Prints figures; asserts nothing. (3) needs ports 7777 and 10888 free.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench/bench_support.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"
#include "controller/logic/serial.h"
#include "controller/logic/serial_input_frames.h"
#include "controller/logic/serial_listeners.h"
#include "tests/support/input_module_process.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace std::chrono_literals;
using namespace logic;
using serial_test::FakeSerialDevice;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kBitsPort = 0, kLevelPort = 1, kRelayPort = 2;
constexpr std::int64_t kLevelPortInterval = 1;  // ms
// The relay frames the two keys send: relay 1 and relay 2 of board 1 switched on.
SerialFrame On(int relay) {
  std::string hex = "0106000" + std::to_string(relay) + "0001";
  return pubcode::HexToBytes(hex + pubcode::ModbusCRC(hex));
}

struct Rig {
  std::unique_ptr<FakeSerialDevice> bits, levels, relays;
  std::atomic<std::uint16_t> level{0};
  std::atomic<bool> answering{true};
  std::thread responder;
};

Rig& TheRig() {
  static Rig* rig = new Rig;
  return *rig;
}

model::KeyBoardLinkageModel RelayKey(const std::string& key, int relay) {
  model::KeyBoardLinkageModel l;
  l.Key = key;
  model::RelayModel r;
  r.RelayType = 1;
  r.ModbusSubNo = 1;
  r.RelayNumber = relay;
  r.TimeType = 1;
  r.Duration = 1;
  r.CloseDuration = 1;
  r.Frequency = 1;
  l.RelayModels = {r};
  return l;
}

// The polled module: answers every poll with the current level in register 0.
void Respond(Rig& rig) {
  std::size_t seen = 0;
  while (rig.answering) {
    auto chunks = rig.levels->WaitChunks(seen + 1, 50ms);
    for (; seen < chunks.size(); ++seen) {
      rig.levels->WriteFromDevice(RegisterReplyFrame(1, {rig.level.load(), 0, 0, 0, 0, 0, 0, 0}));
    }
  }
}

void BuildRig() {
  Rig& rig = TheRig();
  const std::string dir = serial_test::TempDir();
  rig.bits = std::make_unique<FakeSerialDevice>(dir + "/bits");
  rig.levels = std::make_unique<FakeSerialDevice>(dir + "/levels");
  rig.relays = std::make_unique<FakeSerialDevice>(dir + "/relays");
  rig.relays->RequestRealtimeReader();
  auto& setting = app::MutableSettingModel();
  auto port = [](const std::string& link, std::int64_t listening, std::int64_t interval) {
    model::SerialSettingModel e;
    e.SerialDesc = link;
    e.SerialPortNumber = link;
    e.BaudRate = 115200;
    e.DataBit = 8;
    e.ListeningType = listening;
    e.SerialIntervalTime = interval;
    return e;
  };
  setting.SerialSettings = {port(rig.bits->link(), 3, 1), port(rig.levels->link(), 2, kLevelPortInterval),
                            port(rig.relays->link(), 0, 1)};
  setting.SerialSettings[kLevelPort].CumulativeCountFeedbackSignals = {{0, 5, 0, "level"}};
  setting.SerialSettings[kRelayPort].KeyBoardLinkages = {RelayKey("bits", 1), RelayKey("level", 2)};
  model::FeedbackSignalCountModel record;
  record.ModbusSubNo = 1;
  record.InputNumber = 1;
  record.Key = "bits";
  setting.FeedbackSignalCounts = {record};
  LoadSerial();
  rig.responder = std::thread([&rig] { Respond(rig); });
}

// Microseconds from `from` until `frame` has begun to arrive on the relay port (after `skip` chunks).
std::optional<double> FirstByteAfter(Steady::time_point from, const SerialFrame& frame, std::size_t skip,
                                     std::chrono::milliseconds limit) {
  auto deadline = Steady::now() + limit;
  while (Steady::now() < deadline) {
    auto chunks = TheRig().relays->WaitChunks(skip + 1, 5ms);
    for (std::size_t k = skip; k < chunks.size(); ++k) {
      if (!chunks[k].bytes.empty() && chunks[k].bytes[0] == frame[0] && chunks[k].bytes.size() >= 4 &&
          chunks[k].bytes[3] == frame[3])
        return std::chrono::duration<double, std::micro>(chunks[k].at - from).count();
    }
  }
  return std::nullopt;
}

void Report(benchmark::State& state, const char* what, const std::vector<double>& us, double goal_ms) {
  const double p50 = bench::Percentile(us, 0.5) / 1000, p99 = bench::Percentile(us, 0.99) / 1000;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["samples"] = static_cast<double>(us.size());
  std::printf("%s: %zu samples, p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal p99 <= %.1f ms)\n", what, us.size(), p50, p99,
              bench::Percentile(us, 1.0) / 1000, goal_ms);
}

void BM_InputBitsToRelayFrame(benchmark::State& state) {
  Rig& rig = TheRig();
  std::vector<double> us;
  for (auto _ : state) {
    for (int k = 0; k < state.range(0); ++k) {
      rig.relays->Clear();
      std::this_thread::sleep_for(20ms);  // the relay port idle again
      const auto sent = Steady::now();
      rig.bits->WriteFromDevice(InputBitsFrame(1, 0b1));
      if (auto t = FirstByteAfter(sent, On(1), 0, 2000ms)) us.push_back(*t);
      rig.relays->WaitBytes(16, 500ms);  // the off frame too
    }
  }
  Report(state, "listener 3 input bits -> relay frame", us, 1.0);
}

void BM_LevelChangeToRelayFrame(benchmark::State& state) {
  Rig& rig = TheRig();
  std::vector<double> us;
  for (auto _ : state) {
    for (int k = 0; k < state.range(0); ++k) {
      rig.level = 0;
      std::this_thread::sleep_for(250ms);  // two poll cycles: the listener has seen 0
      rig.relays->Clear();
      const auto changed = Steady::now();
      rig.level = 5;
      if (auto t = FirstByteAfter(changed, On(2), 0, 2000ms)) us.push_back(*t);
      // Different start phases against the poll cycle.
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * k % 110));
    }
  }
  const double period = (kPollReplyPause + kLevelPollGap).count();
  Report(state, "listener 2 level change -> relay frame", us, period + 10 + kLevelPortInterval + 1);
}

// ---- the real controller with its input ports unplugged ----

std::string Port(const std::string& desc, const std::string& link, int listening, const std::string& extra) {
  return R"({"SerialDesc":")" + desc + R"(","SerialPortNumber":")" + link + R"(","BaudRate":9600,"ListeningType":)" +
         std::to_string(listening) + "," + extra + "}";
}

double CpuPercent(pid_t pid, std::chrono::seconds window) {
  const double before = testsupport::CpuSecondsOf(pid);
  std::this_thread::sleep_for(window);
  return 100.0 * (testsupport::CpuSecondsOf(pid) - before) / static_cast<double>(window.count());
}

void BM_UnpluggedInputsCpu(benchmark::State& state) {
  const std::string taken = testsupport::ControllerPortsTaken();
  if (!taken.empty()) {
    state.SkipWithError(taken.c_str());
    return;
  }
  const char* env = std::getenv("SERIAL_INPUTS_UNPLUGGED_S");
  const std::chrono::seconds unplugged(env ? std::max(1, std::atoi(env)) : 60);
  auto dir = testsupport::FreshDir("main_inputs_cpu");
  auto link = [&](const char* name) { return (dir / name).string(); };
  for (auto _ : state) {
    auto levels = std::make_unique<testsupport::InputModuleProcess>(std::vector<std::string>{"--link", link("levels")});
    auto states = std::make_unique<testsupport::InputModuleProcess>(std::vector<std::string>{"--link", link("states")});
    auto reports = std::make_unique<testsupport::InputModuleProcess>(
        std::vector<std::string>{"--link", link("reports"), "--monitor-link", link("monitor")});
    for (const char* name : {"levels", "states", "reports", "monitor"}) testsupport::InputModuleProcess::WaitForLink(link(name));
    testsupport::WriteFile(dir / "liveData.json",
                           R"({"MonitorSerialPortNumber":")" + link("monitor") + R"(","SerialSettings":[)" +
                               Port("levels", link("levels"), 2, R"("CumulativeCountFeedbackSignals":[{"SignalNumber":0,"TriggerLevel":5,"Key":"k"}])") + "," +
                               Port("states", link("states"), 4, R"("SlotMachineSignals":[{"ModbusSubNo":1},{"ModbusSubNo":2}])") + "," +
                               Port("reports", link("reports"), 6, R"("SlotMachineSignals":[{"ModbusSubNo":1}])") + "]}");
    testsupport::ChildProcess main(MAIN_BINARY, {}, dir);
    if (!main.WaitForStdout("串口【reports】配置成功")) {
      state.SkipWithError("the controller did not start");
      return;
    }
    std::this_thread::sleep_for(2s);
    const double plugged = CpuPercent(main.pid(), 10s);
    levels.reset();
    states.reset();
    reports.reset();
    std::this_thread::sleep_for(1s);
    const double gone = CpuPercent(main.pid(), unplugged);
    const long threads = testsupport::StatusOf(main.pid(), "Threads");
    state.counters["cpu_plugged_pct"] = plugged;
    state.counters["cpu_unplugged_pct"] = gone;
    std::printf("controller CPU, polling a listener 2 and 4 port and reading a 6 port and the monitor port: %.3f %% of one core (10 s)\n",
                plugged);
    std::printf("controller CPU with all four unplugged: %.3f %% of one core over %lld s (goal < 1 %%), %ld threads, running: %s\n",
                gone, static_cast<long long>(unplugged.count()), threads, main.Running() ? "yes" : "no");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  BuildRig();
  std::printf("relay port reader %s\n", TheRig().relays->realtime_reader() ? "runs real-time (SCHED_FIFO)" : "runs at normal priority");
  benchmark::RegisterBenchmark("BM_InputBitsToRelayFrame", BM_InputBitsToRelayFrame)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_LevelChangeToRelayFrame", BM_LevelChangeToRelayFrame)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_UnpluggedInputsCpu", BM_UnpluggedInputsCpu)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TheRig().answering = false;
  TheRig().responder.join();
  std::_Exit(0);  // listener tasks run for ever
}
