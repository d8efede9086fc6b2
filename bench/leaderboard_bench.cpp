// Durable leaderboard updates: the raw fsync rate of the disk, one task updating alone (one commit
// per update: a lone commit's time), and 64 tasks updating distinct viewers at once, sharing
// commits. Prints updates/s and latency percentiles; asserts nothing. The store lives in a
// temporary folder under argv[1] (default: the system's temporary folder), on the disk to measure.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "controller/logic/leaderboard.h"
#include "bench/bench_support.h"

namespace {

using bench::Percentile;

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kTasks = 64;
constexpr int kViewersPerTask = 50;
constexpr auto kRunFor = std::chrono::seconds(3);

double Micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Run {
  double per_second = 0;
  std::vector<double> latency_us;
};

void Print(const char* what, const Run& run) {
  std::printf("%-34s %10.0f /s   p50 %8.0f us   p99 %8.0f us   (%zu samples)\n", what, run.per_second,
              Percentile(run.latency_us, 0.5), Percentile(run.latency_us, 0.99), run.latency_us.size());
}

// A 4 KiB write and fdatasync, again and again, in the store's folder.
Run RawFsync(const fs::path& folder) {
  Run run;
  int fd = open((folder / "fsync.probe").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  std::vector<char> page(4096, 'x');
  const auto start = Steady::now();
  while (Steady::now() - start < kRunFor) {
    const auto t0 = Steady::now();
    (void)!pwrite(fd, page.data(), page.size(), 0);
    fdatasync(fd);
    run.latency_us.push_back(Micros(Steady::now() - t0));
  }
  run.per_second = static_cast<double>(run.latency_us.size()) / std::chrono::duration<double>(Steady::now() - start).count();
  close(fd);
  return run;
}

std::string ViewerKey(int task, int i) { return "viewer-" + std::to_string(task) + "-" + std::to_string(i % kViewersPerTask); }

// `tasks` tasks, each incrementing scores of viewers of its own until the time is up.
Run Updates(logic::LeaderboardDB& db, int tasks) {
  std::vector<std::vector<double>> latencies(tasks);
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  const auto start = Steady::now();
  for (int t = 0; t < tasks; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; Steady::now() - start < kRunFor; ++i) {
        const auto t0 = Steady::now();
        if (!db.IncrementUserScore(ViewerKey(t, i), 1).ok()) ++failures;
        latencies[t].push_back(Micros(Steady::now() - t0));
      }
    });
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  Run run;
  for (auto& l : latencies) run.latency_us.insert(run.latency_us.end(), l.begin(), l.end());
  run.per_second = static_cast<double>(run.latency_us.size()) / seconds;
  if (failures > 0) std::printf("  %ld updates failed\n", failures.load());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string tmpl = (base / "leaderboard-bench-XXXXXX").string();
  const fs::path folder = mkdtemp(tmpl.data());
  std::printf("store in %s; each run %lld s\n", folder.c_str(), static_cast<long long>(kRunFor.count()));

  logic::LeaderboardDB db;
  if (auto s = db.Open((folder / "leaderboard.db").string()); !s.ok()) {
    std::printf("open failed: %s\n", s.message().c_str());
    return 1;
  }
  std::map<std::string, model::UserInfo> viewers;
  for (int t = 0; t < kTasks; ++t)
    for (int i = 0; i < kViewersPerTask; ++i) viewers[ViewerKey(t, i)].Name = "viewer";
  db.BatchUpsertUsers(viewers);

  const Run fsync = RawFsync(folder);
  Print("raw 4 KiB write + fdatasync", fsync);
  const Run alone = Updates(db, 1);
  Print("1 task (one update per commit)", alone);
  const auto commits_before = db.store().commits();
  const Run shared = Updates(db, kTasks);
  const auto commits = db.store().commits() - commits_before;
  Print("64 tasks, distinct viewers", shared);
  std::printf("  %llu commits, %.1f updates per commit on average\n", static_cast<unsigned long long>(commits),
              static_cast<double>(shared.latency_us.size()) / static_cast<double>(std::max<std::uint64_t>(commits, 1)));
  std::printf("  throughput %.1fx the one-per-commit rate; p99 %.2f lone commit times (lone commit p50 %.0f us)\n",
              shared.per_second / alone.per_second, Percentile(shared.latency_us, 0.99) / Percentile(alone.latency_us, 0.5),
              Percentile(alone.latency_us, 0.5));
  fs::remove_all(folder);
  return 0;
}
