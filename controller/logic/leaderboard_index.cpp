#include "controller/logic/leaderboard_index.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>

namespace logic {
namespace {

constexpr std::size_t kPrefixBytes = 8;  // the complemented counter, big-endian
// Keys looked up together while loading: enough to overlap their cache misses.
constexpr std::size_t kLoadChunk = 64;

std::uint64_t PrefixOf(std::string_view key) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kPrefixBytes; ++i) v = v << 8 | static_cast<unsigned char>(key[i]);
  return v;
}

std::string PrefixBytes(std::uint64_t prefix) {
  std::string out(kPrefixBytes, '\0');
  for (int i = kPrefixBytes - 1; i >= 0; --i, prefix >>= 8) out[i] = static_cast<char>(prefix & 0xff);
  return out;
}

template <class T>
std::size_t HeapBytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

// --- UserKeys ---

std::uint64_t UserKeys::Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

std::size_t UserKeys::Slot(std::string_view key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash >> 32;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == kEmpty || (slot >> 32 == tag && Key(static_cast<std::uint32_t>(slot)) == key)) return i;
  }
}

// Keeps the table at most half full, so probes stay short.
void UserKeys::Reserve(std::size_t more) {
  if ((size() + more) * 2 <= slots_.size()) return;
  starts_.reserve(size() + more + 1);
  std::size_t capacity = std::max<std::size_t>(slots_.size(), 1024);
  while ((size() + more) * 2 > capacity) capacity *= 2;
  slots_.assign(capacity, kEmpty);
  for (std::uint32_t id = 0; id < size(); ++id) {
    const std::uint64_t hash = Hash(Key(id));
    slots_[Slot(Key(id), hash)] = (hash >> 32) << 32 | id;
  }
}

std::uint32_t UserKeys::Intern(std::string_view key, std::uint64_t hash) {
  const std::size_t slot = Slot(key, hash);
  if (slots_[slot] != kEmpty) return static_cast<std::uint32_t>(slots_[slot]);
  const auto id = static_cast<std::uint32_t>(size());
  arena_.insert(arena_.end(), key.begin(), key.end());
  starts_.push_back(arena_.size());
  slots_[slot] = (hash >> 32) << 32 | id;
  return id;
}

std::uint32_t UserKeys::Intern(std::string_view key) {
  Reserve(1);
  return Intern(key, Hash(key));
}

void UserKeys::InternMany(const std::vector<std::string_view>& keys, std::vector<std::uint32_t>& ids) {
  Reserve(keys.size());
  const std::size_t mask = slots_.size() - 1;
  std::vector<std::uint64_t> hashes(keys.size());
  for (std::size_t j = 0; j < keys.size(); ++j) {
    hashes[j] = Hash(keys[j]);
    __builtin_prefetch(&slots_[hashes[j] & mask]);
  }
  // Where the first probe finds a likely match, fetch that key's start, then its bytes.
  auto likely = [&](std::size_t j) {
    const std::uint64_t slot = slots_[hashes[j] & mask];
    return slot != kEmpty && slot >> 32 == hashes[j] >> 32 ? static_cast<std::uint32_t>(slot) : kNone;
  };
  for (std::size_t j = 0; j < keys.size(); ++j)
    if (std::uint32_t id = likely(j); id != kNone) __builtin_prefetch(&starts_[id]);
  for (std::size_t j = 0; j < keys.size(); ++j)
    if (std::uint32_t id = likely(j); id != kNone) __builtin_prefetch(arena_.data() + starts_[id]);
  ids.resize(keys.size());
  for (std::size_t j = 0; j < keys.size(); ++j) ids[j] = Intern(keys[j], hashes[j]);
}

std::uint32_t UserKeys::Find(std::string_view key) const {
  if (slots_.empty()) return kNone;
  const std::uint64_t slot = slots_[Slot(key, Hash(key))];
  return slot == kEmpty ? kNone : static_cast<std::uint32_t>(slot);
}

std::size_t UserKeys::MemoryBytes() const { return HeapBytes(arena_) + HeapBytes(starts_) + HeapBytes(slots_); }

void UserKeys::Clear() {
  arena_.clear();
  starts_.assign(1, 0);
  slots_.clear();
}

// --- RankedKeys ---

RankedKeys::Entry RankedKeys::Make(std::uint64_t prefix, std::uint32_t user) {
  return {static_cast<std::uint32_t>(prefix >> 32), static_cast<std::uint32_t>(prefix), user};
}

// Byte order of the whole key: the fixed-length prefix first, then the user key.
bool RankedKeys::Less(const Entry& a, const Entry& b) const {
  if (a.high != b.high) return a.high < b.high;
  if (a.low != b.low) return a.low < b.low;
  return a.user != b.user && users_->Key(a.user) < users_->Key(b.user);
}

std::pair<std::size_t, std::size_t> RankedKeys::Locate(const Entry& e) const {
  if (blocks_.empty()) return {0, 0};
  // The first block whose last key is not below e; past the end, e goes after the last key.
  auto block = std::partition_point(blocks_.begin(), blocks_.end(), [&](const Block& b) { return Less(b.back(), e); });
  if (block == blocks_.end()) return {blocks_.size() - 1, blocks_.back().size()};
  auto at = std::lower_bound(block->begin(), block->end(), e, [&](const Entry& x, const Entry& y) { return Less(x, y); });
  return {static_cast<std::size_t>(block - blocks_.begin()), static_cast<std::size_t>(at - block->begin())};
}

void RankedKeys::Insert(std::string_view key, std::uint32_t user) {
  if (key.size() < kPrefixBytes) {
    size_ += short_keys_.emplace(key).second;
    return;
  }
  const Entry e = Make(PrefixOf(key), user);
  if (blocks_.empty()) {
    blocks_.push_back({e});
    ++size_;
    NoteAdded(e.prefix(), user);
    return;
  }
  auto [b, i] = Locate(e);
  Block& block = blocks_[b];
  if (i < block.size() && !Less(e, block[i])) return;  // already there
  block.insert(block.begin() + static_cast<std::ptrdiff_t>(i), e);
  ++size_;
  NoteAdded(e.prefix(), user);
  if (block.size() > kMaxBlock) Split(b);
}

void RankedKeys::Erase(std::string_view key, std::uint32_t user) {
  if (key.size() < kPrefixBytes) {
    size_ -= short_keys_.erase(std::string(key));
    return;
  }
  const Entry e = Make(PrefixOf(key), user);
  auto [b, i] = Locate(e);
  if (b >= blocks_.size() || i >= blocks_[b].size() || Less(e, blocks_[b][i])) return;  // not there
  blocks_[b].erase(blocks_[b].begin() + static_cast<std::ptrdiff_t>(i));
  --size_;
  NoteRemoved(e.prefix(), user);
  if (blocks_[b].empty()) blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
  else MergeIfSmall(b);
}

void RankedKeys::Append(std::string_view key, std::uint32_t user) {
  if (key.size() < kPrefixBytes) {
    size_ += short_keys_.emplace(key).second;
    return;
  }
  if (blocks_.empty() || blocks_.back().size() >= kLoadFill) {
    blocks_.emplace_back();
    blocks_.back().reserve(kLoadFill);
  }
  const Entry e = Make(PrefixOf(key), user);
  blocks_.back().push_back(e);
  ++size_;
  NoteAdded(e.prefix(), user);
}

void RankedKeys::Prefetch(std::uint32_t user) const {
  if (user >= key_count_.size()) return;
  __builtin_prefetch(&key_count_[user]);
  __builtin_prefetch(&first_prefix_[user]);
}

void RankedKeys::Reserve(std::size_t keys, std::size_t users) {
  blocks_.reserve(keys / kLoadFill + 1);
  key_count_.reserve(users);
  first_prefix_.reserve(users);
}

void RankedKeys::Split(std::size_t b) {
  Block& full = blocks_[b];
  const auto half = full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2);
  Block upper(half, full.end());
  full.erase(half, full.end());
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(upper));
}

// Keeps blocks from thinning out after many erasures: a small block joins a neighbour when the
// two fit in a loaded block's size.
void RankedKeys::MergeIfSmall(std::size_t b) {
  if (blocks_[b].size() >= kMaxBlock / 4) return;
  for (std::size_t left : {b, b - 1}) {
    if (left == static_cast<std::size_t>(-1) || left + 1 >= blocks_.size()) continue;
    if (blocks_[left].size() + blocks_[left + 1].size() > kLoadFill) continue;
    blocks_[left].insert(blocks_[left].end(), blocks_[left + 1].begin(), blocks_[left + 1].end());
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(left) + 1);
    return;
  }
}

void RankedKeys::NoteAdded(std::uint64_t prefix, std::uint32_t user) {
  if (user >= key_count_.size()) {
    key_count_.resize(user + std::size_t{1}, 0);
    first_prefix_.resize(user + std::size_t{1}, 0);
  }
  std::uint8_t& count = key_count_[user];
  if (count == 0) {
    first_prefix_[user] = prefix;
    count = 1;
    return;
  }
  // Two keys of one viewer: only a file written by an older program or by hand has them.
  std::set<std::uint64_t>& prefixes = several_[user];
  if (count == 1) prefixes.insert(first_prefix_[user]);
  prefixes.insert(prefix);
  count = 2;
  first_prefix_[user] = *prefixes.begin();
}

void RankedKeys::NoteRemoved(std::uint64_t prefix, std::uint32_t user) {
  std::uint8_t& count = key_count_[user];
  if (count == 1) {
    count = 0;
    return;
  }
  auto it = several_.find(user);
  it->second.erase(prefix);
  first_prefix_[user] = *it->second.begin();
  if (it->second.size() == 1) {
    count = 1;
    several_.erase(it);
  }
}

std::int64_t RankedKeys::ShortKeysBelow(std::uint64_t prefix, std::uint32_t user) const {
  if (short_keys_.empty()) return 0;
  const std::string key = PrefixBytes(prefix).append(users_->Key(user));
  return std::distance(short_keys_.begin(), short_keys_.lower_bound(key));
}

std::optional<std::int64_t> RankedKeys::PlaceOfFirst(std::uint32_t user) const {
  if (user >= key_count_.size() || key_count_[user] == 0) return std::nullopt;
  const Entry e = Make(first_prefix_[user], user);
  auto [b, i] = Locate(e);
  std::size_t before = i;
  for (std::size_t k = 0; k < b; ++k) before += blocks_[k].size();
  return static_cast<std::int64_t>(before) + ShortKeysBelow(e.prefix(), user) + 1;
}

std::size_t RankedKeys::MemoryBytes() const {
  std::size_t bytes = HeapBytes(blocks_) + HeapBytes(key_count_) + HeapBytes(first_prefix_);
  for (const Block& b : blocks_) bytes += HeapBytes(b);
  // Tree nodes: about four words of node plus the value.
  for (const auto& [user, prefixes] : several_) bytes += 48 + prefixes.size() * 48;
  for (const std::string& k : short_keys_) bytes += 64 + k.capacity();
  return bytes;
}

void RankedKeys::Clear() {
  blocks_.clear();
  size_ = 0;
  short_keys_.clear();
  key_count_.clear();
  first_prefix_.clear();
  several_.clear();
}

// --- RankIndex ---

RankIndex::RankIndex() : scores_(users_), cards_(users_) {}

DbStatus RankIndex::Load(const ReadTxn& txn) {
  std::unique_lock lock(mu_);
  users_.Clear();
  scores_.Clear();
  cards_.Clear();
  // Keys point into the database's map, valid while the read transaction lasts.
  std::vector<std::string_view> chunk, user_parts;
  std::vector<std::uint32_t> ids;
  // Every viewer has one key in each bucket: sized once, nothing is moved while loading.
  const std::size_t most_users = std::max(txn.Count(Bucket::kScores), txn.Count(Bucket::kCards));
  users_.Reserve(most_users);
  for (Bucket bucket : {Bucket::kScores, Bucket::kCards}) {
    RankedKeys& keys = Keys(bucket);
    keys.Reserve(txn.Count(bucket), most_users);
    auto flush = [&] {
      user_parts.clear();
      for (std::string_view key : chunk)
        if (key.size() >= kPrefixBytes) user_parts.push_back(key.substr(kPrefixBytes));
      users_.InternMany(user_parts, ids);
      for (std::uint32_t id : ids) keys.Prefetch(id);
      std::size_t next = 0;
      for (std::string_view key : chunk) keys.Append(key, key.size() < kPrefixBytes ? UserKeys::kNone : ids[next++]);
      chunk.clear();
    };
    DbStatus s = txn.Walk(bucket, [&](std::string_view key, std::string_view) {
      chunk.push_back(key);
      if (chunk.size() == kLoadChunk) flush();
      return true;
    });
    if (!s.ok()) return s;
    flush();
  }
  return DbStatus::OK();
}

void RankIndex::Apply(const std::vector<KeyChange>& changes) {
  std::unique_lock lock(mu_);
  for (const KeyChange& c : changes) {
    RankedKeys& keys = Keys(c.bucket);
    const std::string_view key = c.key;
    if (key.size() < kPrefixBytes) {
      if (c.put) keys.Insert(key, UserKeys::kNone);
      else keys.Erase(key, UserKeys::kNone);
      continue;
    }
    if (c.put) {
      keys.Insert(key, users_.Intern(key.substr(kPrefixBytes)));
    } else if (std::uint32_t user = users_.Find(key.substr(kPrefixBytes)); user != UserKeys::kNone) {
      keys.Erase(key, user);
    }
  }
}

std::optional<std::int64_t> RankIndex::Rank(Bucket bucket, std::string_view user_key) const {
  std::shared_lock lock(mu_);
  const std::uint32_t user = users_.Find(user_key);
  if (user == UserKeys::kNone) return std::nullopt;
  return Keys(bucket).PlaceOfFirst(user);
}

std::size_t RankIndex::size(Bucket bucket) const {
  std::shared_lock lock(mu_);
  return Keys(bucket).size();
}

std::size_t RankIndex::MemoryBytes() const {
  std::shared_lock lock(mu_);
  return users_.MemoryBytes() + scores_.MemoryBytes() + cards_.MemoryBytes();
}

}  // namespace logic
