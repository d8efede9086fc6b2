// In-memory copies of the ranked index buckets (score, cards) that know each key's place, so the
// rank of a viewer costs microseconds instead of a walk over every key above it. LeaderboardDB
// owns one and hands it to its store: the store loads it at open and applies every committed
// change of those buckets after the commit is on disk; rank queries come from any task.
//
// Threads meet here: mu_ guards everything. Readers (Rank, stats) take its shared side; Load and
// Apply take the exclusive side for the in-memory work only. The writer calls Apply after
// mdb_txn_commit has returned (the sync is over), so no lock of this index is ever held across
// the disk sync, and a reader waits at most for one batch's in-memory updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controller/logic/leaderboard_store.h"

namespace logic {

// Viewers' user keys, each stored once and named by a dense number. Not thread-safe (RankIndex
// guards it). Keys are never removed: a viewer's record is never deleted.
class UserKeys {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // The key's number, adding the key when new.
  std::uint32_t Intern(std::string_view key);
  // Intern for many keys at once: the memory each lookup will touch is fetched for all of them
  // first, so the cache misses overlap instead of following one another (loading at open).
  void InternMany(const std::vector<std::string_view>& keys, std::vector<std::uint32_t>& ids);
  std::uint32_t Find(std::string_view key) const;  // kNone when absent
  std::string_view Key(std::uint32_t id) const {
    return {arena_.data() + starts_[id], static_cast<std::size_t>(starts_[id + 1] - starts_[id])};
  }
  std::size_t size() const { return starts_.size() - 1; }
  std::size_t MemoryBytes() const;
  void Clear();
  void Reserve(std::size_t more);  // room for `more` new keys without a rehash

 private:
  static constexpr std::uint64_t kEmpty = UINT64_MAX;
  static std::uint64_t Hash(std::string_view key);
  // Where `key` is or would go in slots_.
  std::size_t Slot(std::string_view key, std::uint64_t hash) const;
  std::uint32_t Intern(std::string_view key, std::uint64_t hash);

  std::vector<char> arena_;                  // all keys, back to back
  std::vector<std::uint64_t> starts_{0};     // key i is arena_[starts_[i], starts_[i+1])
  // Open addressing: the hash's high half beside the key's number, so a probe compares keys
  // only when the hashes agree; kEmpty = free.
  std::vector<std::uint64_t> slots_;
};

// The keys of one index bucket in byte order, with each key's place. Keys of 8 bytes or more are
// (value prefix, user number) pairs in sorted blocks; rank = keys in the blocks before + the
// place inside the block. Not thread-safe (RankIndex guards it).
class RankedKeys {
 public:
  explicit RankedKeys(const UserKeys& users) : users_(&users) {}
  // Both are no-ops when the key is already there / not there, as in the bucket itself.
  void Insert(std::string_view key, std::uint32_t user);
  void Erase(std::string_view key, std::uint32_t user);
  // Appends a key greater than every key so far (loading a bucket in its own order).
  void Append(std::string_view key, std::uint32_t user);
  // Fetches what Append will touch for `user` into the cache.
  void Prefetch(std::uint32_t user) const;
  // Room for `keys` keys and `users` viewers without moving what is loaded.
  void Reserve(std::size_t keys, std::size_t users);
  // The 1-based place of the first key whose user part is `user`, counting every key before it.
  std::optional<std::int64_t> PlaceOfFirst(std::uint32_t user) const;
  std::size_t size() const { return size_; }
  std::size_t MemoryBytes() const;
  void Clear();

 private:
  // The 8-byte value prefix as two halves: 12-byte entries instead of 16.
  struct Entry {
    std::uint32_t high, low, user;
    std::uint64_t prefix() const { return std::uint64_t{high} << 32 | low; }
  };
  using Block = std::vector<Entry>;
  static constexpr std::size_t kMaxBlock = 1024;
  static constexpr std::size_t kLoadFill = kMaxBlock * 3 / 4;

  static Entry Make(std::uint64_t prefix, std::uint32_t user);
  bool Less(const Entry& a, const Entry& b) const;
  // The block that holds `e` or where it belongs, and the place in it.
  std::pair<std::size_t, std::size_t> Locate(const Entry& e) const;
  void Split(std::size_t block);
  void MergeIfSmall(std::size_t block);
  void NoteAdded(std::uint64_t prefix, std::uint32_t user);
  void NoteRemoved(std::uint64_t prefix, std::uint32_t user);
  std::int64_t ShortKeysBelow(std::uint64_t prefix, std::uint32_t user) const;

  const UserKeys* users_;
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  // Keys too short to hold a value prefix (only a damaged or foreign file has them): they take
  // places but never belong to a viewer.
  std::set<std::string> short_keys_;
  // Per user number: how many keys it has here (2 = two or more, listed in several_), and the
  // prefix of its first key.
  std::vector<std::uint8_t> key_count_;
  std::vector<std::uint64_t> first_prefix_;
  std::map<std::uint32_t, std::set<std::uint64_t>> several_;
};

class RankIndex final : public CommitObserver {
 public:
  RankIndex();
  bool Watches(Bucket bucket) const override { return bucket == Bucket::kScores || bucket == Bucket::kCards; }
  DbStatus Load(const ReadTxn& txn) override;
  void Apply(const std::vector<KeyChange>& changes) override;

  // The viewer's place in `bucket` (kScores or kCards) as a walk from the first key would count
  // it: the first key whose user part is `user_key`, counting every key before it, from 1.
  // nullopt when the bucket holds no key of that viewer.
  std::optional<std::int64_t> Rank(Bucket bucket, std::string_view user_key) const;
  std::size_t size(Bucket bucket) const;
  // Heap bytes held (capacity, not just use).
  std::size_t MemoryBytes() const;

 private:
  RankedKeys& Keys(Bucket bucket) { return bucket == Bucket::kScores ? scores_ : cards_; }
  const RankedKeys& Keys(Bucket bucket) const { return bucket == Bucket::kScores ? scores_ : cards_; }

  mutable std::shared_mutex mu_;
  UserKeys users_;     // guarded by mu_
  RankedKeys scores_;  // guarded by mu_
  RankedKeys cards_;   // guarded by mu_
};

}  // namespace logic
