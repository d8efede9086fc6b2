// Ball feed pacing on a pseudo-terminal: the feeder takes 200 queued ball requests (set
// PINBALL_FEED_BALLS for another count) and feeds a machine of each protocol; the machine side
// stamps each feed command as it arrives. Prints the gap between feeds minus the nominal one
// (500 ms for protocol 0; 700 ms for protocol 1, whose feed is followed by its start message
// 200 ms later), p50/p99/min/max. Goal: never short, p99 <= 2 ms.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/chan.h"
#include "controller/logic/pinball_link.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int Balls() {
  const char* env = std::getenv("PINBALL_FEED_BALLS");
  return env != nullptr ? std::max(2, std::atoi(env)) : 200;
}

// Reads the machine side until `count` feed commands have arrived; returns their arrival times.
std::vector<Clock::time_point> ReadFeeds(int master, int protocol, int count) {
  std::vector<Clock::time_point> at;
  std::string pending;
  char buf[512];
  while (static_cast<int>(at.size()) < count) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    const auto now = Clock::now();
    pending.append(buf, static_cast<std::size_t>(n));
    const std::string mark = protocol == 0 ? std::string("\x8a\x06\x02", 3) : std::string(R"("D":0,"K":0})");
    for (auto pos = pending.find(mark); pos != std::string::npos; pos = pending.find(mark)) {
      at.push_back(now);
      pending.erase(0, pos + mark.size());
    }
    if (pending.size() > 64) pending.erase(0, pending.size() - 64);
  }
  return at;
}

void BM_FeedPacing(benchmark::State& state) {
  const int protocol = static_cast<int>(state.range(0));
  const int balls = Balls();
  for (auto _ : state) {
    int master = -1, slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return (void)std::printf("no pty\n");
    termios raw{};
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    logic::PinBallLink link(protocol);
    if (!link.Open(name, 38400).ok()) return (void)std::printf("cannot open %s\n", name);
    common::Chan<std::int64_t> requests(600);
    for (int i = 0; i < balls; ++i) requests.put(1);
    std::thread feeder([&] { logic::FeedBalls(link, requests); });
    auto at = ReadFeeds(master, protocol, balls);
    requests.close();
    feeder.join();
    ::close(slave);
    ::close(master);
    const double nominal = protocol == 0 ? 500.0 : 700.0;
    std::vector<double> over;
    for (std::size_t i = 1; i < at.size(); ++i)
      over.push_back(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count() - nominal);
    std::printf("feed pacing, protocol %d, %zu balls: gap minus %.0f ms p50 %.2f ms, p99 %.2f ms, min %.2f ms, max %.2f ms\n",
                protocol, at.size(), nominal, bench::Percentile(over, 0.5), bench::Percentile(over, 0.99),
                bench::Percentile(over, 0.0), bench::Percentile(over, 1.0));
    // The stamps are taken when this side's read returns, so a late read makes one gap long and
    // the next one short by as much though the feeder kept its time. A short gap right after a
    // gap at least as long the other way is such a late read; any other short gap is the feeder's.
    int shortGaps = 0, afterLateRead = 0;
    for (std::size_t i = 0; i < over.size(); ++i) {
      if (over[i] >= -0.05) continue;
      ++shortGaps;
      if (i > 0 && over[i - 1] + over[i] >= -0.05) ++afterLateRead;
    }
    std::printf("  short gaps %d, of which %d right after a late read (the two gaps together not short)\n", shortGaps,
                afterLateRead);
  }
}
BENCHMARK(BM_FeedPacing)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
