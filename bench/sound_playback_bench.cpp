// Sound playback figures: latency from a call to its first buffer handed to the output (p50/p99),
// CPU time per second of playback, MP3 decoding speed. SDL's disk output writing to /dev/null
// takes buffers at a real device's pace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "controller/logic/PS.h"
#include "controller/platform/audio.h"
#include "controller/platform/audio_mp3.h"

using namespace logic;

namespace {

using Steady = std::chrono::steady_clock;

std::string Fixture(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/fixtures/sound/" + name; }

std::int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

std::atomic<std::int64_t> first_buffer_ns{0};
void OnFirstBuffer() { first_buffer_ns.store(NowNs()); }

// The operations print a line per call; keep them off the figures.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Milliseconds from each call to its first buffer. Each playback is ended right after its first
// buffer by emptying the output (an opening at the same format), which ends every operation's wait.
// A random pause before each call keeps the calls from falling into step with the audio thread.
std::vector<double> FirstBufferLatencies(const std::function<void()>& play, int runs) {
  std::vector<double> ms;
  std::mt19937 random(42);
  std::uniform_int_distribution<int> pause_us(0, 150000);
  QuietStdout quiet;
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    first_buffer_ns.store(0);
    std::atomic<std::int64_t> start{0};
    std::thread caller([&] {
      start.store(NowNs());
      play();
    });
    auto deadline = Steady::now() + std::chrono::seconds(5);
    while (first_buffer_ns.load() == 0 && Steady::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(100));
    int rate = platform::Audio().rate();
    platform::Audio().Open(rate, rate / 10);
    caller.join();
    if (first_buffer_ns.load() != 0) ms.push_back((first_buffer_ns.load() - start.load()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double At(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

void Report(const char* what, const std::vector<double>& ms) {
  std::printf("%-52s n=%3zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, ms.size(), At(ms, 0.5), At(ms, 0.99),
              ms.empty() ? 0 : ms.back());
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void ReportCpuPerSecondOfPlayback() {
  double cpu = 0, wall = 0;
  {
    QuietStdout quiet;
    double cpu0 = CpuSeconds();
    auto t0 = Steady::now();
    PalySoud(Fixture("tone_10s.mp3"));
    wall = std::chrono::duration<double>(Steady::now() - t0).count();
    cpu = CpuSeconds() - cpu0;
  }
  std::printf("%-52s %.2f ms CPU per second of playback (%.1f s played, 44100 Hz stereo)\n",
              "PalySoud of a 10 s MP3:", cpu * 1000 / wall, wall);
}

// Decoding speed: a whole 10-second file per iteration; audio_seconds/s is seconds of sound
// decoded per second of CPU.
void BM_DecodeTenSecondMp3(benchmark::State& state) {
  std::vector<std::int16_t> buffer(4410 * 2);
  for (auto _ : state) {
    platform::Mp3Result r = platform::OpenMp3(Fixture("tone_10s.mp3"));
    std::size_t frames = 0;
    while (std::size_t n = r.source->Read(buffer.data(), 4410)) frames += n;
    benchmark::DoNotOptimize(frames);
  }
  state.counters["audio_seconds"] = benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeTenSecondMp3)->Unit(benchmark::kMillisecond);

void BM_OpenMp3(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::OpenMp3(Fixture("tone_1s.mp3")));
}
BENCHMARK(BM_OpenMp3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  platform::SetFirstBufferHook(&OnFirstBuffer);
  const std::string tone = Fixture("tone_1s.mp3");
  const std::string tone22k = Fixture("tone_22k_1s.mp3");
  std::printf("\nLatency from the call to its first buffer handed to the output (100 ms buffers):\n");
  Report("PlaySound, output already at the file's rate", FirstBufferLatencies([&] { PlaySound(tone); }, 100));
  Report("Sound(f, 0), same rate", FirstBufferLatencies([&] { Sound(tone, 0); }, 100));
  Report("PalySoud, same rate", FirstBufferLatencies([&] { PalySoud(tone); }, 100));
  int i = 0;
  Report("PalySoud, rate change (device closed and reopened)",
         FirstBufferLatencies([&] { PalySoud(++i % 2 ? tone22k : tone); }, 20));
  platform::SetFirstBufferHook(nullptr);

  ReportCpuPerSecondOfPlayback();
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("%-52s %ld KiB\n", "Peak resident memory:", u.ru_maxrss);
  return 0;
}
