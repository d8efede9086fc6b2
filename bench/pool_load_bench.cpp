// The pool under a steady load of blocking tasks: 2,000 spawns a second for 5 seconds, each task
// blocking 100 ms. Prints the start latency of the tasks (spawn call to first instruction), the
// time a spawn call takes, and the peak of pool threads and of the process's threads. Asserts
// nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/task.h"
#include "bench/bench_support.h"

namespace {

using bench::Percentile;

using SteadyClock = std::chrono::steady_clock;
constexpr int kPerSecond = 2000;
constexpr int kSeconds = 5;
constexpr auto kBlockFor = std::chrono::milliseconds(100);

long ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

struct Samples {
  std::mutex mu;
  std::vector<double> start_us;  // guarded by mu
};

}  // namespace

int main() {
  auto samples = std::make_shared<Samples>();
  std::vector<double> call_us;
  std::atomic<long> peak_threads{0};
  const int total = kPerSecond * kSeconds;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kPerSecond);
  auto next = SteadyClock::now();
  for (int n = 0; n < total; ++n) {
    std::this_thread::sleep_until(next);
    next += period;
    auto spawned = SteadyClock::now();
    common::spawn([samples, spawned] {
      double us = std::chrono::duration<double, std::micro>(SteadyClock::now() - spawned).count();
      {
        std::lock_guard<std::mutex> lock(samples->mu);
        samples->start_us.push_back(us);
      }
      common::Clock::sleep_for(kBlockFor);
    });
    call_us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - spawned).count());
    if (n % 100 == 0) peak_threads = std::max(peak_threads.load(), ProcessThreads());
  }
  std::this_thread::sleep_for(kBlockFor * 3);
  auto stats = common::pool_stats();
  std::lock_guard<std::mutex> lock(samples->mu);
  std::printf("pool under %d blocking spawns/s (%d ms each) for %d s: %zu tasks ran\n", kPerSecond,
              static_cast<int>(kBlockFor.count()), kSeconds, samples->start_us.size());
  std::printf("  task start latency: median %.1f us, p99 %.1f us, max %.1f us\n", Percentile(samples->start_us, 0.5),
              Percentile(samples->start_us, 0.99), Percentile(samples->start_us, 1.0));
  std::printf("  spawn call: median %.1f us, p99 %.1f us, max %.1f us\n", Percentile(call_us, 0.5),
              Percentile(call_us, 0.99), Percentile(call_us, 1.0));
  std::printf("  peak pool threads %zu (limit %zu), peak process threads %ld, tasks that waited for a thread %llu, refused %llu\n",
              stats.peak_threads, common::kMaxPoolThreads, peak_threads.load(),
              static_cast<unsigned long long>(stats.waited), static_cast<unsigned long long>(stats.refused));
  return 0;
}
