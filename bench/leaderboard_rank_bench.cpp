// Reads of a large leaderboard: the score and card rank of random viewers (from the in-memory rank
// index, and by the walk of the index bucket it replaced), an uncached top list of 10 and a search
// page, at 10^5 and 10^6 viewers (argv[2] overrides the sizes, e.g. "100000"). Prints p50/p99 per
// operation, the time to fill the store, the time to reopen it (rebuilding the rank index), the
// index's memory and the process's resident memory; asserts nothing. The store lives in a
// temporary folder under argv[1] (default: the system's).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "controller/logic/leaderboard.h"
#include "bench/bench_support.h"

namespace {

using bench::Percentile;

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kFillBatch = 20000;
// Each operation runs until this many samples or this much time, whichever comes first.
constexpr int kMaxSamples = 2000;
constexpr auto kMaxTime = std::chrono::seconds(10);

double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// "VmRSS" or "VmHWM" of this process, in MiB.
double MemoryMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::string(field).size() + 1) / 1024.0;
  return 0;
}

std::string Key(int i) {
  char out[24];
  std::snprintf(out, sizeof out, "user%07d", i);
  return out;
}

// `count` viewers with scores and cards spread so that many tie.
void Fill(logic::LeaderboardDB& db, int count) {
  std::mt19937_64 rng(42);
  for (int start = 0; start < count; start += kFillBatch) {
    std::map<std::string, model::UserInfo> batch;
    for (int i = start; i < std::min(count, start + kFillBatch); ++i) {
      model::UserInfo& u = batch[Key(i)];
      u.Name = "观众" + std::to_string(i);
      u.Avatar = "https://example.invalid/avatar/" + std::to_string(i) + ".jpg";
      u.Score = static_cast<std::int64_t>(rng() % 100000);
      u.CardCount = static_cast<std::int64_t>(rng() % 50);
    }
    if (auto s = db.BatchUpsertUsers(batch); !s.ok()) std::printf("  fill failed: %s\n", s.message().c_str());
  }
}

void Measure(const char* what, const std::function<bool(int)>& op, int count, int max_samples = kMaxSamples) {
  std::mt19937 rng(7);
  std::vector<double> ms;
  int failures = 0;
  const auto start = Steady::now();
  while (static_cast<int>(ms.size()) < max_samples && Steady::now() - start < kMaxTime) {
    const int i = static_cast<int>(rng() % static_cast<unsigned>(count));
    const auto t0 = Steady::now();
    if (!op(i)) ++failures;
    ms.push_back(Millis(Steady::now() - t0));
  }
  std::printf("  %-26s p50 %9.3f ms   p99 %9.3f ms   (%zu samples%s)\n", what, Percentile(ms, 0.5),
              Percentile(ms, 0.99), ms.size(), failures ? ", some failed" : "");
}

// The rank as the index bucket's walk counts it: what the in-memory index replaced.
bool WalkRank(logic::LeaderboardDB& db, logic::Bucket bucket, const std::string& key) {
  bool found = false;
  db.store().View([&](const logic::ReadTxn& txn) {
    return txn.Walk(bucket, [&](std::string_view k, std::string_view) {
      found = k.size() >= logic::kIndexPrefix && k.substr(logic::kIndexPrefix) == key;
      return !found;
    });
  });
  return found;
}

void Run(const fs::path& base, int count) {
  std::string tmpl = (base / "leaderboard-rank-bench-XXXXXX").string();
  const fs::path folder = mkdtemp(tmpl.data());
  const std::string path = (folder / "leaderboard.db").string();
  std::printf("%d viewers (store in %s)\n", count, folder.c_str());
  {
    logic::LeaderboardDB filling;
    if (auto s = filling.Open(path); !s.ok()) return (void)std::printf("open failed: %s\n", s.message().c_str());
    const auto t0 = Steady::now();
    Fill(filling, count);
    std::printf("  filled in %.1f s; file %.0f MiB\n", Millis(Steady::now() - t0) / 1000,
                static_cast<double>(fs::file_size(folder / "leaderboard.db")) / (1 << 20));
  }
  // Reopening loads the rank index from the two ranked buckets.
  logic::LeaderboardDB db;
  const auto t1 = Steady::now();
  if (auto s = db.Open(path); !s.ok()) return (void)std::printf("reopen failed: %s\n", s.message().c_str());
  std::printf("  reopened in %.2f s (rank index rebuilt: %zu score keys, %zu card keys)\n",
              Millis(Steady::now() - t1) / 1000, db.rankIndex().size(logic::Bucket::kScores),
              db.rankIndex().size(logic::Bucket::kCards));
  std::printf("  rank index %.1f MiB of heap (%.0f bytes a viewer)\n",
              static_cast<double>(db.rankIndex().MemoryBytes()) / (1 << 20),
              static_cast<double>(db.rankIndex().MemoryBytes()) / count);

  Measure("score rank of a viewer", [&](int i) {
    std::int64_t rank = 0;
    model::UserInfo u;
    return db.GetUserScoreRank(Key(i), rank, u).ok();
  }, count);
  Measure("card rank of a viewer", [&](int i) {
    std::int64_t rank = 0;
    model::UserInfo u;
    return db.GetUserCardRank(Key(i), rank, u).ok();
  }, count);
  Measure("score rank by walk (before)", [&](int i) { return WalkRank(db, logic::Bucket::kScores, Key(i)); },
          count, 200);
  Measure("top 10, uncached", [&](int) {
    std::vector<model::UserInfo> top;
    return db.calculateTopNByScore(10, top).ok();
  }, count);
  Measure("top 10, cached", [&](int) {
    std::vector<model::UserInfo> top;
    return db.GetTopN(10, top).ok();
  }, count);
  Measure("search page 1 of 100", [&](int i) {
    std::vector<logic::SearchResult> rows;
    return db.SearchUsers(std::to_string(i), 100, rows).ok();
  }, count);
  // File pages are the store's own map, shared with the page cache; anonymous ones are the heap.
  std::printf("  resident memory %.0f MiB (peak %.0f MiB): heap %.0f MiB, mapped store %.0f MiB\n", MemoryMiB("VmRSS:"),
              MemoryMiB("VmHWM:"), MemoryMiB("RssAnon:"), MemoryMiB("RssFile:"));
  fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::vector<int> sizes = {100000, 1000000};
  if (argc > 2) sizes = {std::atoi(argv[2])};
  for (int count : sizes) Run(base, count);
  return 0;
}
