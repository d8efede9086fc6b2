// Figures of the overload guard: the cost of one check of a key executed 1,000 times a second,
// so that its 10-second window holds 10,000 events. Printed as p50/p99 per check.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/clock.h"
#include "controller/logic/RollingCounter.h"

int main() {
  using namespace std::chrono;
  common::Clock::SetManual();  // 1 ms of clock time between checks: 1,000 executions/s
  constexpr int kWarmChecks = 20000;  // fills the window and lets it slide
  constexpr int kMeasuredChecks = 20000;
  const std::string key = "gift";
  std::vector<double> ns;
  ns.reserve(kMeasuredChecks);
  std::int64_t allowed = 0;
  for (int i = 0; i < kWarmChecks + kMeasuredChecks; ++i) {
    common::Clock::Advance(milliseconds(1));
    const auto start = steady_clock::now();
    allowed += logic::OverloadGuardAllows(key, 20000) ? 1 : 0;
    const auto took = duration<double, std::nano>(steady_clock::now() - start).count();
    if (i >= kWarmChecks) ns.push_back(took);
  }
  std::printf("overload guard, one key at 1000 executions/s (window of %lld events)\n",
              static_cast<long long>(logic::mapKeys.get(key).value()->Count()));
  std::printf("  per check: p50 %.0f ns, p99 %.0f ns, max %.0f ns (%lld of %d allowed)\n",
              bench::Percentile(ns, 0.50), bench::Percentile(ns, 0.99), bench::Percentile(ns, 1.0),
              static_cast<long long>(allowed), kWarmChecks + kMeasuredChecks);
  return 0;
}
