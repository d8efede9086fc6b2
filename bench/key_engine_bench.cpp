// Figures of the key engine on a SerialType 1 port behind a pseudo-terminal, real clock:
//  - slot-machine lamp frames with nothing else on the port: each arrival gap against the sleep
//    that precedes it (50 ms in the first, third and fourth phases, 100 ms in the second);
//  - threads and resident memory with a configuration using every execution method, after a
//    warm-up and after 10,000 mixed executions, once every queue has drained (and again once the
//    pool's idle threads have retired).
// The engine's console lines go to /dev/null while measuring.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "bench/bench_support.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/key_index.h"
#include "controller/logic/serial.h"
#include "controller/logic/slot_machine.h"
#include "tests/support/proc_stats.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace logic;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFrameSize = 8;  // a Modbus relay frame
constexpr int kDraws = 3;
constexpr int kMixedExecutions = 10000;

model::RelayModel Relay(std::int64_t number, std::int64_t sub, std::int64_t type = 1) {
  model::RelayModel r;
  r.RelayDesc = "bench";
  r.RelayType = type;
  r.RelayNumber = number;
  r.ModbusSubNo = sub;
  r.TimeType = 1;
  r.Duration = 1;
  r.CloseDuration = 1;
  r.Frequency = 1;
  return r;
}

model::KeyBoardLinkageModel Linkage(std::string key, std::int64_t method) {
  model::KeyBoardLinkageModel l;
  l.Key = std::move(key);
  l.ExecutionMethod = method;
  l.RelayModels = {Relay(0, 1), Relay(1, 1), Relay(2, 1)};
  l.RandomlySelectNumber = 2;
  l.ExecutionCount = 2;
  return l;
}

std::vector<model::SlotMachineRelayModel> Prizes() {
  std::vector<model::SlotMachineRelayModel> prizes(5);
  for (std::size_t p = 0; p < prizes.size(); ++p) {
    prizes[p].Probability = 1;
    prizes[p].LampRelayModel = Relay(static_cast<std::int64_t>(p), 2);
  }
  return prizes;
}

// One key per execution method, the slot machine queued, a colour selection, a key sequence.
std::vector<model::KeyBoardLinkageModel> EveryMethod() {
  std::vector<model::KeyBoardLinkageModel> all;
  for (std::int64_t method = 0; method <= 10; ++method) all.push_back(Linkage("m" + std::to_string(method), method));
  all[7].SlotMachineExecutionMethod = 1;
  all[7].SlotMachineRelays = Prizes();
  all[7].SlotMachineWinningNumbers = {{1, 1, "", 0, {}}};
  all[8].KeyS = {"m0", "m2"};
  all[10].SlotMachineRelays = Prizes();
  all[10].SlotMachineRelays[0].Keys = {"m3"};
  return all;
}

serial_test::FakeSerialDevice& BuildPort() {
  static auto device = std::make_unique<serial_test::FakeSerialDevice>(serial_test::TempDir() + "/engine");
  device->RequestRealtimeReader();
  model::SerialSettingModel e;
  e.SerialPortNumber = device->link();
  e.BaudRate = 115200;
  e.DataBit = 8;
  e.SerialIntervalTime = 1;
  e.SerialType = 1;
  e.KeyBoardLinkages = EveryMethod();
  app::MutableSettingModel().SerialSettings = {e};
  app::MutableSettingModel().RelayModels = {Relay(3, 1), Relay(0, 3), Relay(1, 3)};
  LoadSerial();
  ResetKeyIndex();
  common::spawn_long_lived("slot machine jobs", "runs the queued draws", [] { SlotMachineJobTask(); });
  app::SettingLoaded = true;
  return *device;
}

// The sleep that follows lamp frame `k` of a draw's animation: 30 frames at 50 ms, 20 at
// 100 ms, 20 at 50 ms, 30 at 50 ms.
double SleepAfterFrameMs(std::size_t k) { return (k >= 30 && k < 50) ? 100.0 : 50.0; }

std::string SlotMachineGaps(serial_test::FakeSerialDevice& device) {
  model::SlotMachineModel job;
  job.SlotMachineType = 3;  // no winner steps: only the animation
  job.Relays = Prizes();
  job.SlotMachineWinningNumbers = {{0, 1, "", 0, {}}};
  std::vector<double> errorsUs;
  for (int draw = 0; draw < kDraws; ++draw) {
    device.Clear();
    OpenSlotMachineRelays(job);
    std::vector<Steady::time_point> arrivals;
    for (const auto& chunk : device.WaitChunks(1000000, 0ms))
      for (std::size_t b = 0; b + kFrameSize <= chunk.bytes.size(); b += kFrameSize) arrivals.push_back(chunk.at);
    for (std::size_t k = 0; k + 1 < arrivals.size() && k + 1 < 100; ++k)
      errorsUs.push_back(std::chrono::duration<double, std::micro>(arrivals[k + 1] - arrivals[k]).count() -
                         SleepAfterFrameMs(k) * 1000.0);
    std::this_thread::sleep_for(100ms);
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "slot machine lamp frames: gap minus its sleep p50 %+.0f us, p99 %+.0f us, max %+.0f us over %zu gaps of %d "
                "draws (goal p99 <= 2000 us)\n",
                bench::Percentile(errorsUs, 0.5), bench::Percentile(errorsUs, 0.99), bench::Percentile(errorsUs, 1.0),
                errorsUs.size(), kDraws);
  return line;
}

// Waits until the pool runs nothing and the port has been quiet for a second.
void Drain(serial_test::FakeSerialDevice& device) {
  std::size_t seen = 0;
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = device.WaitChunks(1000000, 0ms).size();
    quiet = (now == seen && common::pool_stats().backlog == 0 && !IsExcSlotMachineRelays() &&
             app::chanOpenSlotMachine.size() == 0) ? quiet + 1 : 0;
    seen = now;
  }
}

void Report(const char* when) {
  const auto pool = common::pool_stats();
  std::printf("%-34s threads %ld (pool %zu, %zu running), resident %.1f MiB\n", when, testsupport::StatusOf(::getpid(), "Threads"),
              pool.threads, pool.running(), testsupport::StatusOf(::getpid(), "VmRSS") / 1024.0);
}

void MixedExecutions(serial_test::FakeSerialDevice& device, int count, bool withDraws) {
  const std::vector<std::string> keys{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m8", "m10"};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int i = t; i < count; i += 4) EventExecution(keys[static_cast<std::size_t>(i) % keys.size()], 0);
    });
  for (auto& c : callers) c.join();
  if (withDraws) {
    EventExecution("m7", 0);
    EventExecution("m9", 0);
  }
  Drain(device);
}

}  // namespace

int main() {
  auto& device = BuildPort();
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved = ::dup(1);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  ::dup2(devnull, 2);
  auto say = [&](const std::function<void()>& print) {
    std::fflush(stdout);
    ::dup2(saved, 1);
    print();
    std::fflush(stdout);
    ::dup2(devnull, 1);
  };
  const std::string gaps = SlotMachineGaps(device);
  say([&] { std::fputs(gaps.c_str(), stdout); });
  MixedExecutions(device, 500, true);
  std::this_thread::sleep_for(common::kIdleRetire + 5s);  // idle pool threads retire
  say([] { Report("warm baseline (500 executions):"); });
  MixedExecutions(device, kMixedExecutions, true);
  say([] { Report("drained after 10,000 executions:"); });
  std::this_thread::sleep_for(common::kIdleRetire + 5s);
  say([] { Report("and once idle threads retired:"); });
  ::malloc_trim(0);  // what the retired threads' malloc arenas still hold, handed back
  say([] { Report("after malloc_trim:"); });
  return 0;
}
