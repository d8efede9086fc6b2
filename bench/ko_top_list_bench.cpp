// The KO game's top list at 1,000,000 viewers: SendKOData reads the best 100 from the store,
// encodes them as the overlay message and puts it on the overlay queue (a task drains it as the
// broadcast would). Prints p50/p99 of one send when the list is built from the database (rank
// cache cleared before each) and when the five-minute cache answers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "controller/app/state.h"
#include "controller/logic/ko_game.h"
#include "controller/logic/leaderboard.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kViewers = 1000000;
constexpr int kFillBatch = 20000;
constexpr int kSamples = 200;

void Fill(logic::LeaderboardDB& db) {
  std::mt19937_64 rng(42);
  for (int start = 0; start < kViewers; start += kFillBatch) {
    std::map<std::string, model::UserInfo> batch;
    for (int i = start; i < std::min(kViewers, start + kFillBatch); ++i) {
      model::UserInfo& u = batch["viewer" + std::to_string(i)];
      u.Name = "观众" + std::to_string(i);
      u.Avatar = "https://img.example/avatar/" + std::to_string(i) + ".jpg";
      u.Score = static_cast<std::int64_t>(rng() % 100000);
    }
    if (auto s = db.BatchUpsertUsers(batch); !s.ok()) std::printf("fill failed: %s\n", s.message().c_str());
  }
}

std::vector<double> Sends(logic::LeaderboardDB& db, bool cold) {
  std::vector<double> us;
  for (int i = 0; i < kSamples; ++i) {
    if (cold) db.clearCache();
    const auto start = Steady::now();
    logic::SendKOData();
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  return us;
}

void BM_KOTopList(benchmark::State& state) {
  for (auto _ : state) {
    std::string tmpl = (fs::temp_directory_path() / "bench-ko-top-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    logic::LeaderboardDB db;
    if (auto s = db.Open((dir / "leaderboard.db").string()); !s.ok()) return (void)std::printf("open failed: %s\n", s.message().c_str());
    const auto fillStart = Steady::now();
    Fill(db);
    std::printf("filled %d viewers in %.1f s\n", kViewers, std::chrono::duration<double>(Steady::now() - fillStart).count());
    // The broadcast's part: take each message off the overlay queue.
    std::size_t bytes = 0;
    std::thread drain([&] {
      while (auto m = app::Chanwebsokemsg.take()) {
        if (m->empty()) break;
        bytes = m->size();
      }
    });
    logic::KOGameActions actions = logic::KOGameActions::Real();
    actions.store = [&db] { return &db; };
    logic::SetKOGameActions(actions);
    const auto cold = Sends(db, true), warm = Sends(db, false);
    app::Chanwebsokemsg.put("");  // ends the drain
    drain.join();
    std::printf("top 100 of %d viewers, built from the database and sent: p50 %.0f us, p99 %.0f us (message %zu bytes)\n", kViewers,
                bench::Percentile(cold, 0.5), bench::Percentile(cold, 0.99), bytes);
    std::printf("top 100 from the rank cache and sent: p50 %.0f us, p99 %.0f us\n", bench::Percentile(warm, 0.5),
                bench::Percentile(warm, 0.99));
    state.counters["cold_p99_us"] = bench::Percentile(cold, 0.99);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_KOTopList)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
