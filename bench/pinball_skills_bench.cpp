// The pinball viewer skills at 500 skill comments a second for 6 s, each in a task of its own as
// the live intake runs them, on a leaderboard.db on the real disk: 100 viewers, each sending every
// skill kind (cards, sky-drop, withdraw, sign-in, a vote, the strength value) five times in quick
// succession. Prints the skill's own time (p50/p99) per kind, the process's CPU use, peak pool
// threads and memory, and whether every viewer was paid exactly once per right.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <array>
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
#include "controller/app/state.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/pinball_skills.h"
#include "tests/support/proc_stats.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using logic::PinBallSkillRequest;

namespace {

constexpr int kViewers = 100, kRepeats = 5, kPerSecond = 500;
constexpr std::int64_t kCards = 2, kSkyDrop = 7, kRound = 11;

struct Kind {
  const char* name;
  PinBallSkillRequest::Trigger trigger;
  std::int64_t useType;
  const char* text;
};
constexpr std::array<Kind, 6> kKinds = {{
    {"use cards", PinBallSkillRequest::Trigger::kComment, logic::kUseCardsSkill, "用卡"},
    {"sky-drop", PinBallSkillRequest::Trigger::kComment, logic::kSkyDropSkill, "我要猪猪"},
    {"withdraw", PinBallSkillRequest::Trigger::kComment, logic::kWithdrawSkill, "撤回"},
    {"sign-in", PinBallSkillRequest::Trigger::kComment, logic::kSignInSkill, "签到"},
    {"vote", PinBallSkillRequest::Trigger::kComment, logic::kMediumVoteSkill, "中力"},
    {"strength", PinBallSkillRequest::Trigger::kStrength, logic::kStrengthSkill, "力度60"},
}};

struct Samples {
  std::mutex mu;
  std::vector<double> us;
  void Add(double v) {
    std::lock_guard lock(mu);
    us.push_back(v);
  }
};

double CpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string Viewer(int v) {
  std::string key = "viewer";
  key += std::to_string(v);
  return key;
}

struct Game {
  std::string dir;
  logic::LeaderboardDB db;
  Game() {
    char pattern[] = "/var/tmp/pinball-skills-bench-XXXXXX";
    dir = mkdtemp(pattern);
    (void)db.Open(dir + "/leaderboard.db");
    logic::PinBallGameActions a;
    a.speak = [](const std::string&) {};
    a.announce = [](const std::string&) {};
    a.addBalls = [](std::int64_t) {};
    a.effectSound = [](const std::string&) { return true; };
    a.launch = [](std::int64_t) {};
    a.store = [this] { return &db; };
    logic::SetPinBallGameActions(a);
    logic::PinBallSkillActions s = logic::PinBallSkillActions::Real();
    s.vibrate = [] {};
    s.pullLever = [] {};
    logic::SetPinBallSkillActions(s);
    model::SlotMachineWinningNumberModel drop;
    drop.Number = kSkyDrop;
    drop.Probability = 1;
    app::MutableSettingModel().PinBallSetting.RandSores = {drop};
    std::lock_guard lock(logic::updateMutex);
    logic::QueuingGameplayList.clear();
    for (int v = 0; v < kViewers; ++v) {
      model::UserInfo u;
      u.Name = Viewer(v);
      u.CardCount = kCards;
      (void)db.BatchUpsertUsers({{Viewer(v), u}});
      model::QueuingGameplayModel e;
      e.Oid = Viewer(v);
      e.CurScore = kRound;
      logic::QueuingGameplayList.push_back(e);
    }
  }
  ~Game() {
    logic::SetPinBallGameActions(logic::PinBallGameActions::Real());
    logic::SetPinBallSkillActions(logic::PinBallSkillActions::Real());
    fs::remove_all(dir);
  }
};

void BM_SkillFlood(benchmark::State& state) {
  for (auto _ : state) {
    Game game;
    std::array<Samples, kKinds.size()> took;
    const int total = kViewers * kRepeats * static_cast<int>(kKinds.size());
    std::atomic<int> done{0};
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    // A viewer's skills come one after another, every kind repeated, before the next viewer's.
    for (int i = 0; i < total; ++i) {
      const std::size_t kind = static_cast<std::size_t>(i) % kKinds.size();
      PinBallSkillRequest r;
      r.trigger = kKinds[kind].trigger;
      r.useType = kKinds[kind].useType;
      r.text = kKinds[kind].text;
      r.oid = Viewer(i / (kRepeats * static_cast<int>(kKinds.size())));
      r.nickname = r.oid;
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000LL / kPerSecond));
      const bool started = common::spawn([r, kind, &took, &done] {
        const auto t0 = Clock::now();
        logic::PinBallSkill(r);
        took[kind].Add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        done.fetch_add(1);
      });
      if (!started) done.fetch_add(1);
    }
    while (done.load() < total) std::this_thread::sleep_for(1ms);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpu0;
    std::printf("%d skill comments at %d/s in %.2f s; CPU %.2f s (%.0f %% of one core)\n", total, kPerSecond, wall, cpu,
                100 * cpu / wall);
    for (std::size_t k = 0; k < kKinds.size(); ++k)
      std::printf("  %-9s p50 %6.0f us  p99 %6.0f us\n", kKinds[k].name, bench::Percentile(took[k].us, 0.5),
                  bench::Percentile(took[k].us, 0.99));
    int wrong = 0;
    for (int v = 0; v < kViewers; ++v) {
      model::UserInfo u;
      (void)game.db.GetUser(Viewer(v), u);
      if (u.Score != kCards * logic::kPointsPerCard + kSkyDrop + kRound + logic::kSignInPoints) ++wrong;
      logic::mapWoYaoZhuZhuTime.erase(Viewer(v));
    }
    std::printf("viewers paid other than exactly once per right: %d of %d; votes %lld (expected %d)\n", wrong, kViewers,
                static_cast<long long>(app::PinBallVotes.get("中力").value_or(0)), kViewers * kRepeats);
    std::printf("peak pool threads %zu, resident %ld KiB (peak %ld KiB)\n", common::pool_stats().peak_threads,
                testsupport::StatusOf(::getpid(), "VmRSS"), testsupport::StatusOf(::getpid(), "VmHWM"));
  }
}
BENCHMARK(BM_SkillFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
