// The read side of the leaderboard: the records returned by rankings, search and daily sign-in,
// and the short-lived cache of top lists. LeaderboardDB owns one RankCache; any task may call it.
// The rankings themselves are LeaderboardDB methods (leaderboard_rank.cpp, leaderboard_signin.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "controller/model/leaderboard_model.h"

namespace logic {

// Parameters of a search; empty or non-positive fields take the defaults of ApplyDefaults.
struct SearchOptions {
  std::string Keyword{};    // empty: no keyword filter
  std::string SearchField{};  // "all": name or user key; anything else: name only
  std::int64_t MinScore = 0, MaxScore = 0;  // inclusive bounds; <= 0 is off
  std::int64_t MinCards = 0, MaxCards = 0;
  std::int64_t MinBankrupt = 0, MaxBankrupt = 0;
  std::string SortBy{};     // "name", "score", "cards", "updated", "bankrupt"; else score
  std::string SortOrder{};  // "asc" reverses; else highest first (names A..Z)
  std::int64_t Page = 0;      // from 1
  std::int64_t PageSize = 0;
};
inline constexpr std::int64_t kDefaultPageSize = 20;

struct SearchResult {
  std::string UserKey;
  model::UserInfo Info;
};

struct SignInResult {
  bool Success = false;
  std::string Message;
  std::int64_t NewScore = 0;
  std::int64_t ConsecutiveDays = 0;
  std::int64_t LastSignIn = 0;
};

// Points a daily sign-in awards.
inline constexpr std::int64_t kSignInPoints = 50;

// The calendar day (days since 1970-01-01) on which Unix second `t` falls in local time (the TZ
// of the process). Days of 23 or 25 hours still differ by exactly one.
std::int64_t LocalDayNumber(std::int64_t t);

// Top lists by score, each kept for kRankCacheLife. Cleared whenever a change may reorder them;
// the clear counter lets a reader refuse to store a list it read before the latest clear, so data
// older than a committed change is never cached.
class RankCache {
 public:
  static constexpr std::chrono::seconds kLife{300};
  // Beyond this many entries, storing one evicts the oldest.
  static constexpr std::size_t kMaxEntries = 100;

  using Users = std::vector<model::UserInfo>;

  // A copy of the entry under `key` if it is younger than kLife; an older one is removed.
  std::optional<Users> Get(const std::string& key);
  // Read this before reading the data a list is built from, and pass it to Store.
  std::uint64_t generation() const;
  // Stores a copy of `users` unless Clear ran since `read_generation` was taken. True if stored.
  bool Store(const std::string& key, const Users& users, std::uint64_t read_generation);
  void Clear();
  std::size_t size() const;

 private:
  struct CacheItem {
    Users users;
    std::chrono::system_clock::time_point timestamp;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, CacheItem> entries_;  // guarded by mu_
  std::uint64_t generation_ = 0;              // guarded by mu_; counts clears
};

}  // namespace logic
