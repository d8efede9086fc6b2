// The overlays' admin search (command 6) over a large leaderboard: from the call of the command
// to its answer (MsgType 101) leaving for the overlays, for a name that matches a handful of
// viewers, a fragment every name holds, and a name nobody has. Also how long a points-game
// message waits while searches run back to back (the search does not hold the game lock).
// 10^6 viewers by default (argv[2] overrides, e.g. "100000"); the store lives in a temporary
// folder under argv[1] (default: the system's). Prints p50/p99; asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "controller/app/state.h"
#include "controller/logic/QueuingGameplay.h"
#include "controller/logic/current_user.h"
#include "controller/logic/leaderboard.h"
#include "controller/logic/points_game.h"
#include "controller/logic/queue_games.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::Percentile;

constexpr int kFillBatch = 20000;
constexpr int kMaxSamples = 200;
constexpr auto kMaxTime = std::chrono::seconds(15);

double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Key(int i) {
  char out[24];
  std::snprintf(out, sizeof out, "user%07d", i);
  return out;
}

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

// Counts the search answers as they leave for the overlays.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t count = 0;  // guarded by mu

  void Add() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  void AwaitCount(std::int64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count >= n; });
  }
};

void Measure(const char* what, Answers& answers, const std::function<std::string(int)>& name, int count) {
  std::mt19937 rng(7);
  std::vector<double> ms;
  const auto start = Steady::now();
  while (static_cast<int>(ms.size()) < kMaxSamples && Steady::now() - start < kMaxTime) {
    const std::string text = name(static_cast<int>(rng() % static_cast<unsigned>(count)));
    std::int64_t before = 0;
    {
      std::lock_guard lock(answers.mu);
      before = answers.count;
    }
    const auto t0 = Steady::now();
    logic::QueuingGameplayAdminMsg(logic::kAdminSearch, 0, text, "", "", 0, 0, 0);
    answers.AwaitCount(before + 1);
    ms.push_back(Millis(Steady::now() - t0));
  }
  std::printf("  %-34s p50 %9.2f ms   p99 %9.2f ms   (%zu searches)\n", what, Percentile(ms, 0.5),
              Percentile(ms, 0.99), ms.size());
}

// A points-game message every 20 ms while searches run back to back in another task.
void GameBesideSearches() {
  model::ControlMsgModel like;
  like.Type = "like";
  like.ExcKey.ExcKey = "BALL";
  like.ExcKey.ExcKeyMaxCount = 1;
  app::MutableSettingModel().MQTT.PointsGame.RegistrationMsgs = {like};
  std::atomic<bool> stop{false};
  std::thread searcher([&] {
    while (!stop) logic::QueuingGameplayAdminMsg(logic::kAdminSearch, 0, "nobody", "", "", 0, 0, 0);
  });
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    model::MqttMsgModel msg;
    msg.type = "like";
    msg.oid = "v" + std::to_string(i);
    const auto t0 = Steady::now();
    logic::PointsGameMsg(msg);
    ms.push_back(Millis(Steady::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  searcher.join();
  std::printf("  %-34s p50 %9.3f ms   p99 %9.3f ms   (%zu messages)\n", "points message beside searches",
              Percentile(ms, 0.5), Percentile(ms, 0.99), ms.size());
}

void Run(const fs::path& base, int count) {
  std::string tmpl = (base / "admin-search-bench-XXXXXX").string();
  const fs::path folder = mkdtemp(tmpl.data());
  logic::LeaderboardDB db;
  if (auto s = db.Open((folder / "leaderboard.db").string()); !s.ok())
    return (void)std::printf("open failed: %s\n", s.message().c_str());
  const auto t0 = Steady::now();
  Fill(db, count);
  std::printf("%d viewers, filled in %.1f s\n", count, Millis(Steady::now() - t0) / 1000);

  Answers answers;
  logic::QueueGameActions actions;
  actions.speak = [](const std::string&) {};
  actions.announce = [&answers](const std::string& json) {
    if (json.find("\"MsgType\":101") != std::string::npos) answers.Add();
  };
  actions.execute = actions.putKey = [](const std::string&) {};
  actions.pullLever = [] {};
  actions.store = [&db] { return &db; };
  logic::SetQueueGameActions(actions);

  Measure("search a name (~11 matches)", answers, [](int i) { return "观众" + std::to_string(i / 10); }, count);
  Measure("search a fragment all names hold", answers, [](int) { return std::string("观众"); }, count);
  Measure("search a name nobody has", answers, [](int) { return std::string("nobody"); }, count);
  GameBesideSearches();
  logic::SetQueueGameActions(logic::QueueGameActions::Real());
  fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000000;
  Run(base, count);
  return 0;
}
