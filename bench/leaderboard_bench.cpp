// Durable leaderboard updates: the raw fsync rate of the disk, one task updating alone (one commit
// per update: a lone commit's time), and 64 tasks updating distinct viewers at once, sharing
// commits. Prints updates/s and latency percentiles, and where the writer's time went: batch
// sizes, time running the changes against time committing (page writes and sync), and bytes
// written per commit; asserts nothing. The store lives in a temporary folder under argv[1]
// (default: the system's temporary folder), on the disk to measure.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
  logic::WriterStats writer;    // during the run only
  std::uint64_t bytes_written = 0;  // by the process during the run (write calls)
};

// Bytes this process handed to write calls so far ("wchar" of /proc/self/io).
std::uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value)
    if (name == "wchar:") return value;
  return 0;
}

logic::WriterStats Minus(const logic::WriterStats& a, const logic::WriterStats& b) {
  logic::WriterStats d;
  d.commits = a.commits - b.commits;
  d.changes = a.changes - b.changes;
  d.change_ns = a.change_ns - b.change_ns;
  d.commit_ns = a.commit_ns - b.commit_ns;
  for (int i = 0; i < logic::WriterStats::kSizeClasses; ++i) d.batches_by_size[i] = a.batches_by_size[i] - b.batches_by_size[i];
  return d;
}

void PrintWriter(const Run& run) {
  const auto& w = run.writer;
  const double commits = static_cast<double>(std::max<std::uint64_t>(w.commits, 1));
  std::printf("  %llu commits, %.1f updates per commit; per commit: running the changes %.0f us, "
              "mdb_txn_commit %.0f us, %.0f KiB written\n",
              static_cast<unsigned long long>(w.commits), static_cast<double>(w.changes) / commits,
              static_cast<double>(w.change_ns) / 1e3 / commits, static_cast<double>(w.commit_ns) / 1e3 / commits,
              static_cast<double>(run.bytes_written) / 1024 / commits);
  std::printf("  batches by size:");
  for (int i = 0; i < logic::WriterStats::kSizeClasses; ++i)
    if (w.batches_by_size[i] > 0) std::printf(" %d+: %llu", 1 << i, static_cast<unsigned long long>(w.batches_by_size[i]));
  std::printf("\n");
}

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
  const logic::WriterStats writer_before = db.store().stats();
  const std::uint64_t bytes_before = BytesWritten();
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
  run.writer = Minus(db.store().stats(), writer_before);
  run.bytes_written = BytesWritten() - bytes_before;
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
  PrintWriter(alone);
  const Run shared = Updates(db, kTasks);
  Print("64 tasks, distinct viewers", shared);
  PrintWriter(shared);
  std::printf("  throughput %.1fx the one-per-commit rate; p99 %.2f lone commit times (lone commit p50 %.0f us)\n",
              shared.per_second / alone.per_second, Percentile(shared.latency_us, 0.99) / Percentile(alone.latency_us, 0.5),
              Percentile(alone.latency_us, 0.5));
  fs::remove_all(folder);
  return 0;
}
