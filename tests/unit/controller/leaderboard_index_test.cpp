// The in-memory rank index against the reference it replaces: a walk of the index bucket from its
// first key, counting every key until the viewer's first one. Random changes with many ties,
// replaced records, stray keys written straight into the buckets, changes that fail and are
// undone, concurrent writers, a batch that fails as a whole, and a reopen that rebuilds the index.
#include "controller/logic/leaderboard_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "controller/logic/leaderboard.h"

using namespace logic;
using model::UserInfo;
namespace fs = std::filesystem;

namespace {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "leaderboard-index-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string db() const { return path_ + "/leaderboard.db"; }

 private:
  std::string path_;
};

// The reference: the place of the first key whose user part is `user`, 0 when there is none.
std::int64_t WalkRank(LeaderboardDB& db, Bucket bucket, const std::string& user) {
  std::int64_t counter = 0, found = 0;
  DbStatus s = db.store().View([&](const ReadTxn& txn) {
    return txn.Walk(bucket, [&](std::string_view key, std::string_view) {
      ++counter;
      if (key.size() >= kIndexPrefix && key.substr(kIndexPrefix) == user) found = counter;
      return found == 0;
    });
  });
  EXPECT_TRUE(s.ok()) << s.message();
  return found;
}

std::int64_t IndexRank(LeaderboardDB& db, Bucket bucket, const std::string& user) {
  return db.rankIndex().Rank(bucket, user).value_or(0);
}

std::size_t BucketSize(LeaderboardDB& db, Bucket bucket) {
  std::size_t n = 0;
  db.store().View([&](const ReadTxn& txn) { return txn.Walk(bucket, [&](auto, auto) { return ++n, true; }); });
  return n;
}

// Every viewer (and some that were never created) ranks the same both ways, in both buckets.
void ExpectSameAsWalk(LeaderboardDB& db, const std::vector<std::string>& users, const char* when) {
  for (Bucket bucket : {Bucket::kScores, Bucket::kCards}) {
    EXPECT_EQ(db.rankIndex().size(bucket), BucketSize(db, bucket)) << when;
    int mismatches = 0;
    for (const std::string& user : users)
      if (IndexRank(db, bucket, user) != WalkRank(db, bucket, user) && ++mismatches <= 5)
        ADD_FAILURE() << when << ": " << user << " in " << kBucketNames[static_cast<int>(bucket)] << ": index "
                      << IndexRank(db, bucket, user) << ", walk " << WalkRank(db, bucket, user);
  }
}

// Keys out of order with their numbers (GCC 12 warns falsely about "text" + std::to_string).
std::string UserKey(int i) {
  char out[16];
  snprintf(out, sizeof out, "u%d", i * 7919 % 1000);
  return out;
}

UserInfo Viewer(std::int64_t score, std::int64_t cards) {
  UserInfo u;
  u.Name = "viewer";
  u.Score = score;
  u.CardCount = cards;
  return u;
}

// One random change through the store's API; counters stay in a small range so that ties abound.
void RandomChange(LeaderboardDB& db, std::mt19937& rng, int users) {
  const std::string key = UserKey(static_cast<int>(rng() % users));
  const auto small = [&] { return static_cast<std::int64_t>(rng() % 12); };
  switch (rng() % 8) {
    case 0: db.BatchUpsertUsers({{key, Viewer(small(), small())}, {UserKey(static_cast<int>(rng() % users)), Viewer(small(), 0)}}); break;
    case 1: db.CreateUserIfAbsent(key, Viewer(small(), small())); break;
    case 2: db.IncrementUserScore(key, small() - 6); break;
    case 3: db.IncrementUserCardCount(key, small() - 6); break;
    case 4: db.UpdateUserScore(key, small()); break;
    case 5: {
      UserInfo v = Viewer(small(), small());
      db.updateUserAtomic(key, v, {.UpdateScore = true, .UpdateCardCount = true});
      break;
    }
    case 6: {
      SignInResult r;
      db.DailySignIn(key, r);
      break;
    }
    default: db.IncrementUserBankruptCount(key, 1); break;
  }
}

// Keys no update of the store would write: an orphan above everyone, a second key of a viewer,
// a key too short to hold a value, and a key with an empty user part.
void StrayKeys(LeaderboardDB& db) {
  DbStatus s = db.store().Update([](WriteTxn& t) {
    for (DbStatus p : {t.Put(Bucket::kScores, IndexKey(1000, "ghost"), ""), t.Put(Bucket::kScores, IndexKey(500, UserKey(3)), ""),
                       t.Put(Bucket::kCards, IndexKey(7, UserKey(5)), ""), t.Put(Bucket::kCards, IndexKey(2, UserKey(5)), ""),
                       t.Put(Bucket::kScores, "\xff\xff", ""), t.Put(Bucket::kScores, "\x01", ""),
                       t.Put(Bucket::kCards, encodeValue(4), "")})
      if (!p.ok()) return p;
    return DbStatus::OK();
  });
  ASSERT_TRUE(s.ok()) << s.message();
}

// `tasks` tasks making `each` random changes, sharing commits.
void RandomChangesAtOnce(LeaderboardDB& db, int tasks, int each, int users, unsigned seed) {
  std::vector<std::thread> writers;
  for (int t = 0; t < tasks; ++t)
    writers.emplace_back([&db, t, each, users, seed] {
      std::mt19937 own(seed + static_cast<unsigned>(t));
      for (int i = 0; i < each; ++i) RandomChange(db, own, users);
    });
  for (auto& w : writers) w.join();
}

std::vector<std::string> AllUsers(int users) {
  std::vector<std::string> all{"ghost", "never-seen", ""};
  for (int i = 0; i < users; ++i) all.push_back(UserKey(i));
  return all;
}

}  // namespace

TEST(RankIndex, AnswersAsTheWalkDoesThroughRandomChangesStrayKeysFailuresAndAReopen) {
  TempFolder folder;
  constexpr int kUsers = 150;
  const std::vector<std::string> users = AllUsers(kUsers);
  std::mt19937 rng(2024);
  {
    LeaderboardDB db;
    ASSERT_TRUE(db.Open(folder.db()).ok());
    for (int i = 0; i < 100; ++i) RandomChange(db, rng, kUsers);
    ExpectSameAsWalk(db, users, "after random changes one at a time");

    RandomChangesAtOnce(db, 16, 40, kUsers, 50);
    ExpectSameAsWalk(db, users, "after random changes at once");
    StrayKeys(db);
    ExpectSameAsWalk(db, users, "with stray keys");
    // Changes that write index keys and then fail are undone on disk and never reach the index.
    DbStatus failed = db.store().Update([](WriteTxn& t) {
      (void)t.Put(Bucket::kScores, IndexKey(99999, "undone"), "");
      (void)t.Delete(Bucket::kScores, IndexKey(1000, "ghost"));
      return DbStatus::Failed("refused");
    });
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(IndexRank(db, Bucket::kScores, "undone"), 0);
    EXPECT_EQ(IndexRank(db, Bucket::kScores, "ghost"), 3) << "below the two short keys, above everyone";
    // Taking a viewer's stray keys away again, and the odd keys with them.
    ASSERT_TRUE(db.store().Update([](WriteTxn& t) {
      (void)t.Delete(Bucket::kCards, IndexKey(7, UserKey(5)));
      (void)t.Delete(Bucket::kScores, "\x01");
      return t.Delete(Bucket::kCards, IndexKey(123456, "absent"));
    }).ok());
    ExpectSameAsWalk(db, users, "after removing stray keys");

    // Writers at once: their changes land in shared commits, applied in commit order.
    RandomChangesAtOnce(db, 16, 80, kUsers, 1);
    ExpectSameAsWalk(db, users, "after concurrent writers");
  }
  LeaderboardDB reopened;
  ASSERT_TRUE(reopened.Open(folder.db()).ok());
  ExpectSameAsWalk(reopened, users, "rebuilt at open");
  RandomChangesAtOnce(reopened, 16, 20, kUsers, 100);
  ExpectSameAsWalk(reopened, users, "changed after the rebuild");
}

// Enough keys for many blocks, so that splits, merges and the count of blocks before a key are
// exercised; most viewers share a handful of values.
TEST(RankIndex, ManyKeysSplitAndMergeBlocksAndStillCountEveryPlace) {
  TempFolder folder;
  LeaderboardDB db;
  ASSERT_TRUE(db.Open(folder.db()).ok());
  std::map<std::string, UserInfo> batch;
  std::vector<std::string> users;
  for (int i = 0; i < 6000; ++i) {
    users.push_back(UserKey(i) + "-" + std::to_string(i));
    batch[users.back()] = Viewer(i % 4, i % 3);
  }
  ASSERT_TRUE(db.BatchUpsertUsers(batch).ok());
  std::mt19937 rng(9);
  // Move three viewers in four far up and back in one commit each, thinning the blocks they
  // leave and growing others.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 6000; ++i)
      if (i % 4 != 0) batch[users[i]] = Viewer(round == 0 ? 1000 + i % 7 : i % 4, i % 3);
    ASSERT_TRUE(db.BatchUpsertUsers(batch).ok());
    std::vector<std::string> sample;
    for (int i = 0; i < 400; ++i) sample.push_back(users[rng() % users.size()]);
    ExpectSameAsWalk(db, sample, round == 0 ? "after moving up" : "after moving back");
  }
}

// A batch whose commit fails as a whole (the map may not grow) changes neither disk nor index.
TEST(RankIndex, ABatchThatFailsAsAWholeLeavesTheIndexAsTheDisk) {
  TempFolder folder;
  LeaderboardDB db;
  ASSERT_TRUE(db.Open(folder.db(), {.initial_map_size = 256 << 10, .max_map_size = 256 << 10}).ok());
  std::vector<std::string> users;
  DbStatus s;
  for (int i = 0; i < 1000 && s.ok(); ++i) {
    users.push_back(UserKey(i));
    UserInfo u = Viewer(i % 5, i % 2);
    u.Name = std::string(1500, 'n');
    s = db.CreateUserIfAbsent(users.back(), u);
  }
  ASSERT_FALSE(s.ok()) << "the map never filled";
  EXPECT_EQ(IndexRank(db, Bucket::kScores, users.back()), 0) << "the failed creation is not in the index";
  ExpectSameAsWalk(db, users, "after a failed commit");
  EXPECT_GT(db.rankIndex().MemoryBytes(), 0u);
}
