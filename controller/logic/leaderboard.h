// The viewer leaderboard: one persistent UserInfo per viewer, kept with three indexes (score,
// cards, bankrupt) in the same database so that rankings never sort all records. Every game task
// calls it; every change is one all-or-nothing transaction and is on disk when the call returns.
// It owns its LeaderboardStore and the per-viewer locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/concurrent_map.h"
#include "controller/logic/leaderboard_index.h"
#include "controller/logic/leaderboard_rank.h"
#include "controller/logic/leaderboard_store.h"
#include "controller/model/leaderboard_model.h"

namespace logic {

// Index key of a counter: the bitwise complement of the value as 8 bytes big-endian, then the
// user key, so that a walk from the first key meets the highest value first and equal values in
// ascending user-key order.
std::string encodeValue(std::int64_t value);
std::string IndexKey(std::int64_t value, std::string_view user_key);
inline constexpr std::size_t kIndexPrefix = 8;

// old + increment, never below 0 and stopping at the largest value instead of wrapping: a negative
// counter's complemented key would sort above every positive one.
std::int64_t AddCounter(std::int64_t old, std::int64_t increment);

class LeaderboardDB {
 public:
  // A store that is not open yet: every operation answers "not open" until Open succeeds.
  LeaderboardDB() { store_.Observe(&rankIndex_); }

  // Opens or creates the database file at `path` (mode 0600, waiting up to 1 s for another holder
  // to let go) and loads the in-memory rank index from it. Call once, before other tasks use the
  // store.
  DbStatus Open(const std::string& path, const StoreOptions& options = {});
  bool IsOpen() const { return store_.IsOpen(); }
  LeaderboardStore& store() { return store_; }

  // The lock of one viewer, made on first use and kept. Changes do not need it (the writer applies
  // them one after the other); it serialises a caller's own sequence of calls for one viewer.
  std::shared_ptr<std::mutex> getUserLock(const std::string& key);

  // kNotFound ("user not found") only when no record exists; a failed read or a record that does
  // not decode is kFailed, so that callers never re-create an existing viewer.
  DbStatus GetUser(const std::string& key, model::UserInfo& out) const;

  // Writes whole records, replacing existing ones (and their index keys), all or nothing.
  DbStatus BatchUpsertUsers(const std::map<std::string, model::UserInfo>& users);
  // Creates the viewer when absent; when another task created it first, adds this record's
  // counters to the stored ones and takes its non-empty name and avatar. `created` says which.
  DbStatus CreateUserIfAbsent(const std::string& key, const model::UserInfo& info, bool* created = nullptr);

  DbStatus UpdateUserScore(const std::string& key, std::int64_t newScore);
  DbStatus IncrementUserScore(const std::string& key, std::int64_t increment);
  DbStatus DecrementUserScore(const std::string& key, std::int64_t d);
  DbStatus IncrementUserCardCount(const std::string& key, std::int64_t increment);
  DbStatus DecrementUserCardCount(const std::string& key, std::int64_t d);
  DbStatus IncrementUserBankruptCount(const std::string& key, std::int64_t increment);
  DbStatus IncrementUserCount(const std::string& key, std::int64_t increment);

  DbStatus UpdateUserName(const std::string& key, const std::string& newName);
  DbStatus UpdateUserAvatar(const std::string& key, const std::string& newAvatar);
  DbStatus UpdateUserReviveTime(const std::string& key, std::int64_t reviveTime);
  DbStatus updateUserAtomic(const std::string& key, const model::UserInfo& newInfo, const model::UpdateOptions& options);
  // The record of a viewer seen in a live event and the points the event earns, in one durable
  // commit: creates the record (this name and avatar, counters 0) or takes the non-empty avatar,
  // then adds each of `scoreIncrements` to the score in turn (saturating, never below 0). A live
  // event thus waits for one commit, not one for the record and one per award. `found` (may be
  // null) says whether the record was created, refreshed or could not be read.
  enum class Touched { kUnread, kCreated, kRefreshed };
  DbStatus TouchViewer(const std::string& key, const std::string& name, const std::string& avatar,
                       const std::vector<std::int64_t>& scoreIncrements, Touched* found = nullptr);
  // TouchViewer without waiting for the commit: `done` gets the outcome on the committing task
  // and must return at once (see LeaderboardStore::UpdateAsync).
  void TouchViewerAsync(const std::string& key, const std::string& name, const std::string& avatar,
                        std::vector<std::int64_t> scoreIncrements, std::function<void(DbStatus, Touched)> done);
  // Reads the viewer's record and lets `change` alter it, in one write transaction: a rule that
  // reads counters and changes them (cashing in cards, extending a revive right) cannot pay twice
  // when two tasks run it at once. `change` returns false to leave the record as it was; it may
  // run more than once (see LeaderboardStore::Update), so it must depend only on the record it is
  // handed. Counters stay at 0 or above.
  DbStatus ChangeUser(const std::string& key, const std::function<bool(model::UserInfo&)>& change);
  // One change for each of many viewers, all in one durable commit: a round's settlement pays
  // hundreds of viewers while gifts wait for the game, so it must not wait for a commit each.
  // `change` gets the stored record, or nullptr when the key has none, and fills `out` with the
  // record to write (a new record when there was none); false leaves the key as it is. Invalid
  // keys and unreadable records are skipped. Changes may run more than once, like ChangeUser's.
  struct UserChange {
    std::string key;
    std::function<bool(const model::UserInfo* stored, model::UserInfo& out)> change;
  };
  DbStatus ChangeUsers(const std::vector<UserChange>& changes);

  // Empty keys and keys too long for the index buckets.
  DbStatus CheckKey(std::string_view key) const;

  // Rankings, search and sign-in (leaderboard_rank.cpp, leaderboard_signin.cpp). Ranks count
  // from 1: highest value first, equal values in ascending user-key order.
  DbStatus GetTopN(std::int64_t n, std::vector<model::UserInfo>& out);
  DbStatus calculateTopNByScore(std::int64_t n, std::vector<model::UserInfo>& out);
  DbStatus GetUserScoreRank(const std::string& key, std::int64_t& rank, model::UserInfo& user) const;
  DbStatus GetUserCardRank(const std::string& key, std::int64_t& rank, model::UserInfo& user) const;
  DbStatus SearchUsersAdvanced(SearchOptions options, std::vector<SearchResult>& out) const;
  DbStatus SearchUsers(const std::string& keyword, std::int64_t limit, std::vector<SearchResult>& out) const;
  // Once per local calendar day: 50 points and the streak of consecutive days. `result` is filled
  // in every case.
  DbStatus DailySignIn(const std::string& key, SignInResult& result);
  // Called after (never inside) the commit of a change that may reorder the top lists.
  void clearCache() { rankCache_.Clear(); }
  RankCache& rankCache() { return rankCache_; }
  // The in-memory places behind GetUserScoreRank and GetUserCardRank.
  const RankIndex& rankIndex() const { return rankIndex_; }

 private:
  enum class Counter { kScore, kCards, kBankrupt };
  DbStatus ChangeCounter(const std::string& key, Counter counter, std::int64_t (*next)(std::int64_t, std::int64_t),
                         std::int64_t arg);

  DbStatus RankIn(Bucket index, const std::string& key, std::int64_t& rank) const;

  // Declared before the store, which tells it of every commit: it must outlive the store.
  RankIndex rankIndex_;
  LeaderboardStore store_;
  RankCache rankCache_;
  common::ConcurrentMap<std::string, std::shared_ptr<std::mutex>> userLocks;
};

}  // namespace logic
