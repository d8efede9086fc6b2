// Speech figures: latency from a Speak call to the synthesiser process having started (p50/p99),
// the whole call with a synthesiser that ends at once, and the cost of a request dropped while
// another is spoken. The synthesiser is the stand-in espeak-ng of the tests (a shell script).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/logic/sysspeak.h"
#include "controller/platform/speech.h"

using namespace logic;

namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

std::int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

std::atomic<std::int64_t> started_ns{0};
void OnStart() { started_ns.store(NowNs()); }

double At(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s n=%3zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, ms.size(), At(ms, 0.5), At(ms, 0.99),
              ms.empty() ? 0 : ms.back());
}

void BM_SpeakDroppedWhileBusy(benchmark::State& state) {
  isSpeak.store(true);
  for (auto _ : state) benchmark::DoNotOptimize(TTS{}.Speak("感谢老铁送的小心心"));
  isSpeak.store(false);
}
BENCHMARK(BM_SpeakDroppedWhileBusy);

}  // namespace

int main(int argc, char** argv) {
  fs::path records = fs::temp_directory_path() / ("speech_bench_" + std::to_string(::getpid()));
  fs::create_directories(records);
  ::setenv("ESPEAK_STANDIN_DIR", records.c_str(), 1);
  std::string path = std::string(SOURCE_DIR) + "/tests/support/speech:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  platform::SetSynthesizerStartHook(&OnStart);
  std::vector<double> to_start, whole;
  for (int i = 0; i < 200; ++i) {
    started_ns.store(0);
    std::int64_t t0 = NowNs();
    TTS{}.Speak("欢迎来到直播间，感谢老铁送的小心心");
    std::int64_t t1 = NowNs();
    if (started_ns.load() != 0) to_start.push_back((started_ns.load() - t0) / 1e6);
    whole.push_back((t1 - t0) / 1e6);
  }
  platform::SetSynthesizerStartHook(nullptr);
  std::printf("\n");
  Report("Speak to synthesiser process started", to_start);
  Report("Speak call, synthesiser ending at once", whole);
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("%-44s %ld KiB\n", "Peak resident memory:", u.ru_maxrss);
  fs::remove_all(records);
  return 0;
}
