#include "controller/logic/leaderboard_service.h"

#include <vector>

#include "common/console.h"
#include "common/task.h"
#include "controller/app/state.h"

namespace logic {

void LeaderboardService::BeginOpen() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == State::kNotStarted) state_ = State::kOpening;
}

void LeaderboardService::Open(const std::string& path, const StoreOptions& options) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == State::kOpen || state_ == State::kFailed) return;
    state_ = State::kOpening;
  }
  // Only this task touches db_ until the state below is published.
  DbStatus opened = db_.Open(path, options);
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = opened.ok() ? State::kOpen : State::kFailed;
    if (!opened.ok()) error_ = opened.message();
    settled_.notify_all();
  }
  // Logged here, once, rather than by each game event that finds no store.
  if (!opened.ok()) {
    common::LogLine("leaderboard: " + path + " could not be opened (" + opened.message() +
                    "); the games run without points");
  }
}

LeaderboardDB* LeaderboardService::Await() {
  std::unique_lock<std::mutex> lock(mu_);
  // Not a timed wait: the open itself ends within its lock time-out.
  settled_.wait(lock, [&] { return state_ != State::kOpening; });
  return state_ == State::kOpen ? &db_ : nullptr;
}

LeaderboardService::State LeaderboardService::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

std::string LeaderboardService::error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

LeaderboardService& Leaderboard() {
  static auto* service = new LeaderboardService();
  return *service;
}

void LoadDB() {
  // Marked before the task exists, so that a live event routed right after start-up waits for
  // the store instead of finding none.
  Leaderboard().BeginOpen();
  // Changes queued for the next commit: a kill loses only these (a caller that waits for its
  // commit is never told "done" before it is on disk).
  app::AddGaugeSource([] {
    LeaderboardService& service = Leaderboard();
    const std::size_t waiting = service.state() == LeaderboardService::State::kOpen ? service.Await()->store().waiting() : 0;
    return std::vector<app::QueueGauge>{{"leaderboard changes waiting for their commit", waiting, kMaxQueuedAsync}};
  });
  auto open = [] { Leaderboard().Open(kLeaderboardFile); };
  if (!common::spawn(open)) open();
}

}  // namespace logic
