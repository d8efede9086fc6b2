#include "controller/logic/leaderboard.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/clock.h"
#include "common/json_codec.h"

namespace logic {
namespace {

using model::UserInfo;
using Code = DbStatus::Code;

constexpr int kCounters = 3;
constexpr Bucket kIndexBucket[kCounters] = {Bucket::kScores, Bucket::kCards, Bucket::kBankrupt};
constexpr const char* kIndexPutError[kCounters] = {"创建分数索引失败: ", "创建卡牌索引失败: ", "创建爆仓索引失败: "};

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(common::Clock::now().time_since_epoch()).count();
}

std::int64_t& CounterOf(UserInfo& user, int counter) {
  return counter == 0 ? user.Score : counter == 1 ? user.CardCount : user.BankruptCount;
}
std::int64_t CounterOf(const UserInfo& user, int counter) { return CounterOf(const_cast<UserInfo&>(user), counter); }

void ClampCounters(UserInfo& user) {
  for (int c = 0; c < kCounters; ++c) CounterOf(user, c) = std::max<std::int64_t>(CounterOf(user, c), 0);
}

// The stored record under `key`; kNotFound with the changing operations' message when absent.
DbStatus ReadRecord(const ReadTxn& txn, const std::string& key, UserInfo& out) {
  std::string value;
  DbStatus s = txn.Get(Bucket::kUsers, key, value);
  if (s.IsNotFound()) return DbStatus::Error(Code::kNotFound, "用户不存在: " + key);
  if (!s.ok()) return s;
  if (common::Status d = common::DecodeJson(value, out); !d.ok()) return DbStatus::Failed("解析用户数据失败: " + d.message());
  return DbStatus::OK();
}

DbStatus WriteRecord(WriteTxn& txn, const std::string& key, const UserInfo& user) {
  DbStatus s = txn.Put(Bucket::kUsers, key, common::EncodeJson(user));
  return s.ok() ? s : DbStatus::Failed("存储用户数据失败: " + s.message());
}

DbStatus PutIndex(WriteTxn& txn, int counter, const std::string& key, std::int64_t value) {
  DbStatus s = txn.Put(kIndexBucket[counter], IndexKey(value, key), "");
  return s.ok() ? s : DbStatus::Failed(kIndexPutError[counter] + s.message());
}

// Moves the viewer's key in one index from the old value to the new one.
DbStatus MoveIndex(WriteTxn& txn, int counter, const std::string& key, std::int64_t old_value, std::int64_t new_value) {
  if (DbStatus s = txn.Delete(kIndexBucket[counter], IndexKey(old_value, key)); !s.ok()) return s;
  return PutIndex(txn, counter, key, new_value);
}

// Writes `user` and moves each index key whose counter differs from `before`.
DbStatus WriteWithIndexes(WriteTxn& txn, const std::string& key, const UserInfo& before, UserInfo& user) {
  if (DbStatus s = WriteRecord(txn, key, user); !s.ok()) return s;
  for (int c = 0; c < kCounters; ++c) {
    std::int64_t old_value = CounterOf(before, c), new_value = CounterOf(user, c);
    if (old_value == new_value) continue;
    if (DbStatus s = MoveIndex(txn, c, key, old_value, new_value); !s.ok()) return s;
  }
  return DbStatus::OK();
}

DbStatus NewRecord(WriteTxn& txn, const std::string& key, UserInfo user, std::int64_t now) {
  ClampCounters(user);
  user.LastUpdated = now;
  if (DbStatus s = WriteRecord(txn, key, user); !s.ok()) return s;
  for (int c = 0; c < kCounters; ++c)
    if (DbStatus s = PutIndex(txn, c, key, CounterOf(user, c)); !s.ok()) return s;
  return DbStatus::OK();
}

std::int64_t Added(std::int64_t old, std::int64_t increment) { return AddCounter(old, increment); }
std::int64_t Replaced(std::int64_t, std::int64_t value) { return std::max<std::int64_t>(value, 0); }
// -d without overflow: the most negative value has no opposite.
std::int64_t Negated(std::int64_t d) { return d == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -d; }

}  // namespace

std::string encodeValue(std::int64_t value) {
  auto bits = ~static_cast<std::uint64_t>(value);
  std::string out(kIndexPrefix, '\0');
  for (int i = 7; i >= 0; --i, bits >>= 8) out[i] = static_cast<char>(bits & 0xff);
  return out;
}

std::string IndexKey(std::int64_t value, std::string_view user_key) {
  std::string out = encodeValue(value);
  out.append(user_key);
  return out;
}

std::int64_t AddCounter(std::int64_t old, std::int64_t increment) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(old, increment, &sum)) return increment > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return std::max<std::int64_t>(sum, 0);
}

DbStatus LeaderboardDB::Open(const std::string& path, const StoreOptions& options) { return store_.Open(path, options); }

std::shared_ptr<std::mutex> LeaderboardDB::getUserLock(const std::string& key) {
  return userLocks.get_or_create(key, [] { return std::make_shared<std::mutex>(); });
}

DbStatus LeaderboardDB::CheckKey(std::string_view key) const {
  if (!store_.IsOpen()) return DbStatus::Error(Code::kNotOpen, "leaderboard not open");
  const std::size_t limit = store_.MaxKeySize() - kIndexPrefix;
  if (key.empty() || key.size() > limit)
    return DbStatus::Error(Code::kInvalidKey, "invalid user key (empty or longer than " + std::to_string(limit) +
                                                  " bytes): " + std::string(key.substr(0, 64)));
  return DbStatus::OK();
}

DbStatus LeaderboardDB::GetUser(const std::string& key, UserInfo& out) const {
  if (DbStatus s = CheckKey(key); !s.ok()) return s;
  return store_.View([&](const ReadTxn& txn) {
    UserInfo user;
    DbStatus s = ReadRecord(txn, key, user);
    if (s.IsNotFound()) return DbStatus::Error(Code::kNotFound, "user not found");
    if (s.ok()) out = user;
    return s;
  });
}

DbStatus LeaderboardDB::BatchUpsertUsers(const std::map<std::string, UserInfo>& users) {
  for (const auto& [key, user] : users)
    if (DbStatus s = CheckKey(key); !s.ok()) return s;
  const std::int64_t now = NowSeconds();
  DbStatus result = store_.Update([&](WriteTxn& txn) {
    for (const auto& [key, user] : users) {
      // A replaced record takes its index keys with it, or the viewer would rank twice.
      UserInfo before;
      DbStatus s = ReadRecord(txn, key, before);
      if (!s.ok() && !s.IsNotFound()) return s;
      if (s.ok())
        for (int c = 0; c < kCounters; ++c)
          if (DbStatus d = txn.Delete(kIndexBucket[c], IndexKey(CounterOf(before, c), key)); !d.ok()) return d;
      if (DbStatus n = NewRecord(txn, key, user, now); !n.ok()) return n;
    }
    return DbStatus::OK();
  });
  // After the commit: a reader that began before it cannot cache what it read (see RankCache).
  if (result.ok()) clearCache();
  return result;
}

DbStatus LeaderboardDB::CreateUserIfAbsent(const std::string& key, const UserInfo& info, bool* created) {
  if (DbStatus s = CheckKey(key); !s.ok()) return s;
  const std::int64_t now = NowSeconds();
  bool made = false;
  DbStatus result = store_.Update([&](WriteTxn& txn) {
    UserInfo user;
    DbStatus s = ReadRecord(txn, key, user);
    made = s.IsNotFound();
    if (made) return NewRecord(txn, key, info, now);
    if (!s.ok()) return s;
    // Another task created the viewer first: its counters are added, nothing is dropped.
    const UserInfo before = user;
    if (!info.Name.empty()) user.Name = info.Name;
    if (!info.Avatar.empty()) user.Avatar = info.Avatar;
    for (int c = 0; c < kCounters; ++c)
      CounterOf(user, c) = AddCounter(CounterOf(user, c), CounterOf(info, c));
    user.Count = AddCounter(user.Count, info.Count);
    user.LastUpdated = now;
    return WriteWithIndexes(txn, key, before, user);
  });
  if (created != nullptr) *created = result.ok() && made;
  if (result.ok()) clearCache();  // a new viewer may enter the top lists
  return result;
}

DbStatus LeaderboardDB::ChangeCounter(const std::string& key, Counter counter,
                                      std::int64_t (*next)(std::int64_t, std::int64_t), std::int64_t arg) {
  if (DbStatus s = CheckKey(key); !s.ok()) return s;
  const int c = static_cast<int>(counter);
  const std::int64_t now = NowSeconds();
  return store_.Update([&](WriteTxn& txn) {
    UserInfo user;
    if (DbStatus s = ReadRecord(txn, key, user); !s.ok()) return s;
    const UserInfo before = user;
    CounterOf(user, c) = next(CounterOf(user, c), arg);
    if (CounterOf(user, c) == CounterOf(before, c)) return DbStatus::OK();  // nothing to write
    user.LastUpdated = now;
    return WriteWithIndexes(txn, key, before, user);
  });
}

DbStatus LeaderboardDB::UpdateUserScore(const std::string& key, std::int64_t newScore) {
  return ChangeCounter(key, Counter::kScore, Replaced, newScore);
}
DbStatus LeaderboardDB::IncrementUserScore(const std::string& key, std::int64_t increment) {
  return ChangeCounter(key, Counter::kScore, Added, increment);
}
DbStatus LeaderboardDB::DecrementUserScore(const std::string& key, std::int64_t d) {
  return IncrementUserScore(key, Negated(d));
}
DbStatus LeaderboardDB::IncrementUserCardCount(const std::string& key, std::int64_t increment) {
  return ChangeCounter(key, Counter::kCards, Added, increment);
}
DbStatus LeaderboardDB::DecrementUserCardCount(const std::string& key, std::int64_t d) {
  return IncrementUserCardCount(key, Negated(d));
}
DbStatus LeaderboardDB::IncrementUserBankruptCount(const std::string& key, std::int64_t increment) {
  return ChangeCounter(key, Counter::kBankrupt, Added, increment);
}

DbStatus LeaderboardDB::IncrementUserCount(const std::string& key, std::int64_t increment) {
  if (DbStatus s = CheckKey(key); !s.ok()) return s;
  const std::int64_t now = NowSeconds();
  return store_.Update([&](WriteTxn& txn) {
    UserInfo user;
    if (DbStatus s = ReadRecord(txn, key, user); !s.ok()) return s;
    user.Count = AddCounter(user.Count, increment);
    user.LastUpdated = now;  // refreshed even when the count stays
    return WriteRecord(txn, key, user);
  });
}

DbStatus LeaderboardDB::UpdateUserName(const std::string& key, const std::string& newName) {
  UserInfo values;
  values.Name = newName;
  return updateUserAtomic(key, values, {.UpdateName = true});
}
DbStatus LeaderboardDB::UpdateUserAvatar(const std::string& key, const std::string& newAvatar) {
  UserInfo values;
  values.Avatar = newAvatar;
  return updateUserAtomic(key, values, {.UpdateAvatar = true});
}
DbStatus LeaderboardDB::UpdateUserReviveTime(const std::string& key, std::int64_t reviveTime) {
  UserInfo values;
  values.ReviveTime = reviveTime;
  return updateUserAtomic(key, values, {.UpdateReviveTime = true});
}

DbStatus LeaderboardDB::updateUserAtomic(const std::string& key, const UserInfo& newInfo,
                                         const model::UpdateOptions& options) {
  if (DbStatus s = CheckKey(key); !s.ok()) return s;
  const std::int64_t now = NowSeconds();
  return store_.Update([&](WriteTxn& txn) {
    UserInfo user;
    if (DbStatus s = ReadRecord(txn, key, user); !s.ok()) return s;
    const UserInfo before = user;
    if (options.UpdateName && !newInfo.Name.empty()) user.Name = newInfo.Name;
    if (options.UpdateScore) user.Score = std::max<std::int64_t>(newInfo.Score, 0);
    if (options.UpdateCardCount) user.CardCount = std::max<std::int64_t>(newInfo.CardCount, 0);
    if (options.UpdateBankruptCount) user.BankruptCount = std::max<std::int64_t>(newInfo.BankruptCount, 0);
    if (options.UpdateReviveTime) user.ReviveTime = newInfo.ReviveTime;
    if (options.UpdateAvatar && !newInfo.Avatar.empty()) user.Avatar = newInfo.Avatar;
    if (options.UpdateCount) user.Count = newInfo.Count;
    user.LastUpdated = now;  // written even when nothing changed
    return WriteWithIndexes(txn, key, before, user);
  });
}

namespace {
// The change of TouchViewer; `what` says what it found on its last run.
DbStatus TouchRecord(WriteTxn& txn, const std::string& key, const std::string& name, const std::string& avatar,
                     const std::vector<std::int64_t>& scoreIncrements, std::int64_t now, LeaderboardDB::Touched& what) {
  using Touched = LeaderboardDB::Touched;
  UserInfo user;
  DbStatus s = ReadRecord(txn, key, user);
  what = s.ok() ? Touched::kRefreshed : s.IsNotFound() ? Touched::kCreated : Touched::kUnread;
  if (what == Touched::kUnread) return s;
  const UserInfo before = user;
  if (what == Touched::kCreated) user.Name = name;
  if (what == Touched::kCreated || !avatar.empty()) user.Avatar = avatar;
  for (std::int64_t increment : scoreIncrements) user.Score = AddCounter(user.Score, increment);
  user.LastUpdated = now;  // written even when nothing changed, like the avatar refresh
  return what == Touched::kCreated ? NewRecord(txn, key, user, now) : WriteWithIndexes(txn, key, before, user);
}
}  // namespace

DbStatus LeaderboardDB::TouchViewer(const std::string& key, const std::string& name, const std::string& avatar,
                                    const std::vector<std::int64_t>& scoreIncrements, Touched* found) {
  if (DbStatus s = CheckKey(key); !s.ok()) return s;
  const std::int64_t now = NowSeconds();
  Touched what = Touched::kUnread;
  DbStatus result = store_.Update([&](WriteTxn& txn) { return TouchRecord(txn, key, name, avatar, scoreIncrements, now, what); });
  if (found != nullptr) *found = what;
  if (result.ok() && what == Touched::kCreated) clearCache();  // a new viewer may enter the top lists
  return result;
}

void LeaderboardDB::TouchViewerAsync(const std::string& key, const std::string& name, const std::string& avatar,
                                     std::vector<std::int64_t> scoreIncrements, std::function<void(DbStatus, Touched)> done) {
  if (DbStatus s = CheckKey(key); !s.ok()) return done(s, Touched::kUnread);
  struct Touch {
    std::string key, name, avatar;
    std::vector<std::int64_t> increments;
    std::int64_t now;
    Touched what = Touched::kUnread;
  };
  auto touch = std::make_shared<Touch>(Touch{key, name, avatar, std::move(scoreIncrements), NowSeconds()});
  store_.UpdateAsync(
      [touch](WriteTxn& txn) { return TouchRecord(txn, touch->key, touch->name, touch->avatar, touch->increments, touch->now, touch->what); },
      [this, touch, done = std::move(done)](DbStatus result) {
        if (result.ok() && touch->what == Touched::kCreated) clearCache();
        done(std::move(result), touch->what);
      });
}

DbStatus LeaderboardDB::ChangeUser(const std::string& key, const std::function<bool(UserInfo&)>& change) {
  if (DbStatus s = CheckKey(key); !s.ok()) return s;
  const std::int64_t now = NowSeconds();
  return store_.Update([&](WriteTxn& txn) {
    UserInfo user;
    if (DbStatus s = ReadRecord(txn, key, user); !s.ok()) return s;
    const UserInfo before = user;
    if (!change(user)) return DbStatus::OK();
    ClampCounters(user);
    user.LastUpdated = now;
    return WriteWithIndexes(txn, key, before, user);
  });
}

DbStatus LeaderboardDB::ChangeUsers(const std::vector<UserChange>& changes) {
  const std::int64_t now = NowSeconds();
  DbStatus result = store_.Update([&](WriteTxn& txn) {
    for (const UserChange& c : changes) {
      if (!CheckKey(c.key).ok()) continue;
      UserInfo before;
      DbStatus read = ReadRecord(txn, c.key, before);
      if (!read.ok() && !read.IsNotFound()) continue;
      UserInfo user = read.ok() ? before : UserInfo{};
      if (!c.change(read.ok() ? &before : nullptr, user)) continue;
      DbStatus s;
      if (read.ok()) {
        ClampCounters(user);
        user.LastUpdated = now;
        s = WriteWithIndexes(txn, c.key, before, user);
      } else {
        s = NewRecord(txn, c.key, user, now);
      }
      if (!s.ok()) return s;
    }
    return DbStatus::OK();
  });
  if (result.ok()) clearCache();  // new viewers may enter the top lists
  return result;
}

}  // namespace logic
