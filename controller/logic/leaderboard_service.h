// The process-wide leaderboard: the start-up task LoadDB opens "leaderboard.db" once, and every
// game task reaches the store through Leaderboard().Await(). A game event that arrives while the
// open is still running (it may wait up to a second for another holder of the file) waits for
// it; when the open failed, the failure is logged once and Await answers "no store", so the
// games run on without points instead of ending the process. Owns the one LeaderboardDB.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "controller/logic/leaderboard.h"

namespace logic {

inline constexpr char kLeaderboardFile[] = "leaderboard.db";

class LeaderboardService {
 public:
  enum class State { kNotStarted, kOpening, kOpen, kFailed };

  // Marks the store as being opened, so that callers from now on wait for the outcome. The
  // start-up task calls it before it hands the open to a task of its own.
  void BeginOpen();
  // Opens the store at `path` and wakes the waiting callers. Calls BeginOpen when nobody did;
  // a second call does nothing. Any one task.
  void Open(const std::string& path, const StoreOptions& options = {});

  // The open store, waiting while the open runs; nullptr when the open failed or was never
  // begun. Any task; the store stays valid for as long as the service.
  LeaderboardDB* Await();
  State state() const;
  // The open's error when it failed; empty otherwise.
  std::string error() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable settled_;  // notified under mu_ when the open has succeeded or failed
  State state_ = State::kNotStarted;  // guarded by mu_
  std::string error_;                 // guarded by mu_; written when the open fails
  LeaderboardDB db_;  // opened by Open alone, before state_ says kOpen; every task uses it after
};

// The controller's one store, never destroyed (game tasks may still use it while the process ends).
LeaderboardService& Leaderboard();

// Start-up step: marks the store as opening and opens "leaderboard.db" in the working folder in
// a task of its own, so that the start-up goes on while the open waits. Called once.
void LoadDB();

}  // namespace logic
