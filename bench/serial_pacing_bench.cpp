// Pacing precision of a port's writer task: 1,000 frames posted at once to a pseudo-terminal
// port. Prints the gap between consecutive frames minus the port's interval (p50, p99, max, and
// the smallest, which should never be below zero), measured twice: at the writer's write calls
// (end of one write to the start of the next, the gap the writer keeps) and at the frames'
// arrival on the device side (which adds the kernel's and the reader's scheduling delays).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"
#include "controller/logic/serial.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace pubcode;

using namespace logic;

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFrames = 1000;
// SerialIntervalTime of the ports measured; 0 is the default gap of 30 ms.
constexpr std::int64_t kIntervals[] = {0, 10, 100};

// Every write call of this program goes through here (the definition in the executable comes
// before the C library's), so the writer's calls can be timed without touching its code.
struct WriteCall {
  std::chrono::steady_clock::time_point start, end;
};
constexpr std::size_t kMaxCalls = 4096;
WriteCall g_calls[kMaxCalls];
std::atomic<std::size_t> g_call_count{0};
std::atomic<bool> g_recording{false};
std::uint8_t g_frame[8];  // the frame whose writes are timed

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  const bool timed = g_recording.load(std::memory_order_relaxed) && size == sizeof g_frame &&
                     std::memcmp(data, g_frame, size) == 0;
  auto start = std::chrono::steady_clock::now();
  ssize_t n = real(fd, data, size);
  if (timed) {
    std::size_t k = g_call_count.fetch_add(1);
    if (k < kMaxCalls) g_calls[k] = {start, std::chrono::steady_clock::now()};
  }
  return n;
}

namespace {

struct Figures {
  double p50_us, p99_us, max_us, min_us;
  std::size_t frames;
};

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::vector<std::unique_ptr<serial_test::FakeSerialDevice>>& Devices() {
  static std::vector<std::unique_ptr<serial_test::FakeSerialDevice>> devices;
  return devices;
}

// One port per interval, built once for the whole run.
void BuildPorts() {
  std::string dir = serial_test::TempDir();
  for (std::int64_t interval : kIntervals) {
    Devices().push_back(std::make_unique<serial_test::FakeSerialDevice>(dir + "/pace" + std::to_string(interval)));
    Devices().back()->RequestRealtimeReader();
    model::SerialSettingModel e;
    e.SerialDesc = "pace" + std::to_string(interval);
    e.SerialPortNumber = Devices().back()->link();
    e.BaudRate = 115200;
    e.DataBit = 8;
    e.SerialIntervalTime = interval;
    e.SerialType = 99;
    app::MutableSettingModel().SerialSettings.push_back(e);
  }
  LoadSerial();
}

Figures Summarise(const std::vector<double>& over_us) {
  if (over_us.empty()) return {0, 0, 0, 0, 0};
  return {Percentile(over_us, 0.50), Percentile(over_us, 0.99), *std::max_element(over_us.begin(), over_us.end()),
          *std::min_element(over_us.begin(), over_us.end()), over_us.size() + 1};
}

double OverUs(std::chrono::steady_clock::duration gap) { return std::chrono::duration<double, std::micro>(gap).count(); }

struct Measurement {
  Figures writer, arrival;
};

Measurement Measure(std::int64_t port, std::size_t frames) {
  auto& device = *Devices()[static_cast<std::size_t>(port)];
  device.Clear();
  const auto interval = SerialInterval(app::SettingModel.SerialSettings[static_cast<std::size_t>(port)]);
  std::string hex = "010600020001";
  SerialFrame frame = HexToBytes(hex + ModbusCRC(hex));
  std::memcpy(g_frame, frame.data(), sizeof g_frame);
  g_call_count = 0;
  g_recording = true;
  // Posted all at once: the queue holds 100, so this poster waits on the writer like a burst would.
  std::thread poster([&] {
    for (std::size_t k = 0; k < frames; ++k) PostSerialFrame(port, frame);
  });
  device.WaitBytes(frames * frame.size(), interval * static_cast<int>(frames) * 2 + 10s);
  poster.join();
  g_recording = false;
  // A chunk holding several frames means the reader was late; its frames share its time.
  std::vector<serial_test::SteadyTime> arrivals;
  for (const auto& c : device.WaitChunks(0, 0ms)) {
    for (std::size_t at = 0; at + frame.size() <= c.bytes.size(); at += frame.size()) arrivals.push_back(c.at);
  }
  std::vector<double> arrival_us, writer_us;
  for (std::size_t k = 1; k < arrivals.size(); ++k) arrival_us.push_back(OverUs(arrivals[k] - arrivals[k - 1] - interval));
  const std::size_t calls = std::min(g_call_count.load(), kMaxCalls);
  for (std::size_t k = 1; k < calls; ++k) writer_us.push_back(OverUs(g_calls[k].start - g_calls[k - 1].end - interval));
  return {Summarise(writer_us), Summarise(arrival_us)};
}

void BM_WriterPacing(benchmark::State& state) {
  const auto port = state.range(0);
  const std::size_t frames = static_cast<std::size_t>(state.range(1));
  Measurement m{};
  for (auto _ : state) m = Measure(port, frames);
  state.counters["write_p50_us"] = m.writer.p50_us;
  state.counters["write_p99_us"] = m.writer.p99_us;
  state.counters["write_max_us"] = m.writer.max_us;
  state.counters["write_min_us"] = m.writer.min_us;
  state.counters["arrive_p50_us"] = m.arrival.p50_us;
  state.counters["arrive_p99_us"] = m.arrival.p99_us;
  const auto interval = SerialInterval(app::SettingModel.SerialSettings[static_cast<std::size_t>(port)]);
  for (const auto& [where, f] : {std::pair{"write calls", m.writer}, std::pair{"arrival   ", m.arrival}}) {
    std::printf("pacing, interval %3lld ms, %s (%zu frames): gap minus interval p50 %.0f us, p99 %.0f us, max %.0f us, min %.0f us\n",
                static_cast<long long>(interval.count()), where, f.frames, f.p50_us, f.p99_us, f.max_us, f.min_us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  BuildPorts();
  // The 100 ms port takes 100 s for 1,000 frames; it is measured over 200.
  const std::int64_t frames[] = {kFrames, kFrames, 200};
  std::printf("device-side reader %s\n", Devices()[0]->realtime_reader() ? "runs real-time (SCHED_FIFO)" : "runs at normal priority");
  for (std::int64_t port = 0; port < static_cast<std::int64_t>(std::size(kIntervals)); ++port) {
    benchmark::RegisterBenchmark("BM_WriterPacing", BM_WriterPacing)
        ->Args({port, frames[port]})
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
