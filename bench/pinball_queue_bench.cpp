// The pinball queue under load and the settlement's size, in process on a leaderboard.db on the
// real disk. Load: 2,000 gifts from 200 tasks into a queue of 500 viewers; prints how long the
// updates hold updateMutex (p50/p99, in wall time and in the holder's CPU time), event -> queue
// overlay message (p50/p99; the overlay side is the game's announce action, which stamps each
// MsgType 1 message as it is put), peak pool threads and resident memory. Settlement: 10, 100 and
// 1,000 entries paid into the store while gifts keep arriving every 2 ms; prints the
// settlement's duration and the gifts' p99 wait.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/task.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/pinball_game_round.h"
#include "tests/support/proc_stats.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

thread_local Clock::time_point eventStart;

struct Samples {
  std::mutex mu;
  std::vector<double> us;
  void Add(double v) {
    std::lock_guard lock(mu);
    us.push_back(v);
  }
};

model::ControlMsgModel Rose() {
  model::ControlMsgModel r;
  r.Type = "6";
  r.Key = "玫瑰";
  r.ExcKey.Score = 10;
  return r;
}

model::LiveMsgModel Gift(const std::string& user) {
  model::LiveMsgModel m;
  m.Platform = "Douyin";
  m.Type = model::kLiveGift;
  m.Data.GiftName = "玫瑰";
  m.Data.GiftCount = 1;
  m.Data.User.Id = user;
  m.Data.User.NickName = "观众" + user;
  m.Data.User.Avatar = "https://img.example/a.png";
  return m;
}

// A fresh store and the game's actions aimed at it; overlay messages of MsgType 1 stamp `toOverlay`.
struct Game {
  std::string dir;
  logic::LeaderboardDB db;
  Samples toOverlay;
  Game() {
    char pattern[] = "/var/tmp/pinball-bench-XXXXXX";
    dir = mkdtemp(pattern);
    (void)db.Open(dir + "/leaderboard.db");
    logic::PinBallGameActions a;
    a.speak = [](const std::string&) {};
    a.announce = [this](const std::string& json) {
      if (json.rfind(R"({"MsgType":1,)", 0) == 0)
        toOverlay.Add(std::chrono::duration<double, std::micro>(Clock::now() - eventStart).count());
    };
    a.addBalls = [](std::int64_t) {};
    a.effectSound = [](const std::string&) { return true; };
    a.launch = [](std::int64_t) {};
    a.store = [this] { return &db; };
    logic::SetPinBallGameActions(a);
    std::lock_guard lock(logic::updateMutex);
    logic::QueuingGameplayList.clear();
  }
  ~Game() { fs::remove_all(dir); }
};

void GiftNow(const std::string& user) {
  eventStart = Clock::now();
  logic::UpdateQueuingGameplayList2(Gift(user), Rose());
}

void BM_GiftFlood(benchmark::State& state) {
  for (auto _ : state) {
    Game game;
    logic::UpdateMutexHolds().Reset();
    logic::UpdateMutexCpuHolds().Reset();
    constexpr int kTasks = 200, kPerTask = 10, kViewers = 500;
    std::atomic<int> done{0};
    const auto start = Clock::now();
    for (int t = 0; t < kTasks; ++t)
      common::spawn([t, &done] {
        for (int g = 0; g < kPerTask; ++g) GiftNow("v" + std::to_string((t * kPerTask + g) % kViewers));
        done.fetch_add(1);
      });
    while (done.load() < kTasks) std::this_thread::sleep_for(1ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto& holds = logic::UpdateMutexHolds();
    std::printf("gift flood: %d gifts from %d tasks into %d entries in %.2f s\n", kTasks * kPerTask, kTasks, kViewers, seconds);
    std::printf("updateMutex hold (bucket upper bound): p50 <= %lld us, p99 <= %lld us (goal p99 <= 2 ms)\n",
                static_cast<long long>(holds.Percentile(0.5).count()), static_cast<long long>(holds.Percentile(0.99).count()));
    const auto& cpu = logic::UpdateMutexCpuHolds();
    std::printf("  of which the holder's own CPU time: p50 <= %lld us, p99 <= %lld us (the rest: not running)\n",
                static_cast<long long>(cpu.Percentile(0.5).count()), static_cast<long long>(cpu.Percentile(0.99).count()));
    std::printf("event -> queue overlay message: p50 %.0f us, p99 %.0f us\n", bench::Percentile(game.toOverlay.us, 0.5),
                bench::Percentile(game.toOverlay.us, 0.99));
    std::printf("peak pool threads %zu, resident %ld KiB (peak %ld KiB)\n", common::pool_stats().peak_threads,
                testsupport::StatusOf(::getpid(), "VmRSS"), testsupport::StatusOf(::getpid(), "VmHWM"));
  }
}
BENCHMARK(BM_GiftFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Settlement(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Game game;
    const std::size_t baseline = common::pool_stats().running();
    for (int i = 0; i < entries; ++i) GiftNow("s" + std::to_string(i));
    std::atomic<bool> settling{true};
    Samples waits;
    std::thread gifts([&] {
      for (int i = 0; settling.load(); ++i) {
        common::spawn([i, &waits] {
          const auto t0 = Clock::now();
          GiftNow("late" + std::to_string(i));
          waits.Add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        });
        std::this_thread::sleep_for(2ms);
      }
    });
    std::this_thread::sleep_for(10ms);
    const auto t0 = Clock::now();
    logic::Settlement();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    settling = false;
    gifts.join();
    while (common::pool_stats().running() > baseline) std::this_thread::sleep_for(5ms);
    std::printf("settlement of %d entries: %.1f ms; %zu gifts arrived meanwhile, wait p50 %.0f us, p99 %.0f us\n", entries, ms,
                waits.us.size(), bench::Percentile(waits.us, 0.5), bench::Percentile(waits.us, 0.99));
  }
}
BENCHMARK(BM_Settlement)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
