// The leaderboard store on real files in temporary folders: file layout and index keys, the
// counter rules, the faults it must not have (stale index keys, negative or wrapped counters,
// absent versus failed reads, odd keys, a store not open), concurrent writers sharing commits,
// and two child processes: one refused by the exclusive lock, one killed in the middle of a burst.
#include "controller/logic/leaderboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/signal.h"
#include "common/task.h"

using namespace logic;
using model::UserInfo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "leaderboard-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string db() const { return path_ + "/leaderboard.db"; }

 private:
  std::string path_;
};

// Every key of one bucket, in the bucket's order.
std::vector<std::string> Keys(LeaderboardDB& db, Bucket bucket) {
  std::vector<std::string> keys;
  DbStatus s = db.store().View([&](const ReadTxn& txn) {
    return txn.Walk(bucket, [&](std::string_view k, std::string_view) {
      keys.emplace_back(k);
      return true;
    });
  });
  EXPECT_TRUE(s.ok()) << s.message();
  return keys;
}

// The index keys of one viewer in one bucket.
std::vector<std::string> IndexKeysOf(LeaderboardDB& db, Bucket bucket, const std::string& user) {
  std::vector<std::string> mine;
  for (auto& k : Keys(db, bucket))
    if (k.substr(kIndexPrefix) == user) mine.push_back(k);
  return mine;
}

// Each record has exactly the three index keys its counters make, and the indexes hold nothing
// else. Returns the number of records.
std::size_t ExpectIndexesInStep(LeaderboardDB& db) {
  std::map<std::string, UserInfo> users;
  for (auto& key : Keys(db, Bucket::kUsers)) EXPECT_TRUE(db.GetUser(key, users[key]).ok()) << key;
  const std::pair<Bucket, std::int64_t UserInfo::*> indexes[] = {
      {Bucket::kScores, &UserInfo::Score}, {Bucket::kCards, &UserInfo::CardCount}, {Bucket::kBankrupt, &UserInfo::BankruptCount}};
  for (auto [bucket, field] : indexes) {
    std::vector<std::string> expected;
    for (auto& [key, user] : users) expected.push_back(IndexKey(user.*field, key));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Keys(db, bucket), expected) << "index " << kBucketNames[static_cast<int>(bucket)];
  }
  return users.size();
}

UserInfo Viewer(const std::string& name, std::int64_t score = 0, std::int64_t cards = 0) {
  UserInfo u;
  u.Name = name;
  u.Score = score;
  u.CardCount = cards;
  return u;
}

class Leaderboard : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.Open(folder_.db()).ok()); }
  void Create(const std::string& key, const UserInfo& u) { ASSERT_TRUE(db_.BatchUpsertUsers({{key, u}}).ok()); }
  UserInfo Get(const std::string& key) {
    UserInfo u;
    DbStatus s = db_.GetUser(key, u);
    EXPECT_TRUE(s.ok()) << s.message();
    return u;
  }
  TempFolder folder_;
  std::optional<LeaderboardDB> holder_{std::in_place};
  LeaderboardDB& db_ = *holder_;
};

// Starts this test binary again as a child running LeaderboardChild.Run in `mode` on `db`; its
// standard output comes back through `out`.
pid_t StartChild(const std::string& mode, const std::string& db, FILE** out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("LEADERBOARD_CHILD", (mode + ":" + db).c_str(), 1);
    execl("/proc/self/exe", "leaderboard_test", "--gtest_filter=LeaderboardChild.Run", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  *out = fdopen(fds[0], "r");
  return pid;
}

// Lines of a child's output that begin with `tag`.
std::vector<std::string> Lines(FILE* in, const std::string& tag, std::size_t stop_after = SIZE_MAX,
                               std::size_t* seen = nullptr) {
  std::vector<std::string> lines;
  char buf[4096];
  while (lines.size() < stop_after && fgets(buf, sizeof buf, in) != nullptr) {
    std::string line(buf);
    if (line.rfind(tag, 0) == 0 && line.back() == '\n') lines.push_back(line.substr(tag.size(), line.size() - tag.size() - 1));
  }
  if (seen) *seen = lines.size();
  return lines;
}

void WriteLine(const std::string& line) {
  std::string text = line + "\n";
  (void)!write(STDOUT_FILENO, text.data(), text.size());  // one write: lines never interleave
}

}  // namespace

// ---- layout ----

TEST_F(Leaderboard, OneFileOfMode0600WithTheRecordAsJsonAndIndexKeysOfTheComplementedValue) {
  struct stat st{};
  ASSERT_EQ(stat(folder_.db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(fs::exists(folder_.db() + "-lock")) << "LMDB's lock file stays beside the store";

  common::Clock::SetManual(common::Clock::time_point(1700000000s));
  Create("u1", Viewer("Ann"));
  common::Clock::set_speed(1);
  std::string stored;
  ASSERT_TRUE(db_.store().View([&](const ReadTxn& t) { return t.Get(Bucket::kUsers, "u1", stored); }).ok());
  EXPECT_EQ(stored,
            R"({"name":"Ann","score":0,"card_count":0,"avatar":"","last_updated":1700000000,"rank":0,"card_rank":0,)"
            R"("last_sign_in":0,"consecutive_days":0,"bankrupt_count":0,"revive_time":0,"count":0})");
  const std::string all_ones(8, '\xff');
  for (Bucket b : {Bucket::kScores, Bucket::kCards, Bucket::kBankrupt})
    EXPECT_EQ(Keys(db_, b), std::vector<std::string>{all_ones + "u1"});
  EXPECT_TRUE(Keys(db_, Bucket::kCache).empty());
}

TEST_F(Leaderboard, ScoresWalkFromTheHighestAndTiesInKeyOrder) {
  ASSERT_TRUE(db_.BatchUpsertUsers({{"b", Viewer("B", 100)}, {"a", Viewer("A", 100)}, {"c", Viewer("C", 101)}}).ok());
  std::vector<std::string> order;
  for (auto& k : Keys(db_, Bucket::kScores)) order.push_back(k.substr(kIndexPrefix));
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(encodeValue(1), std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8));
}

// ---- counter rules ----

TEST_F(Leaderboard, CountersClampAtZeroSaturateAndMoveTheirIndexKey) {
  struct Case {
    const char* what;
    std::int64_t start;
    std::function<DbStatus(LeaderboardDB&, const std::string&)> op;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"10 - 25 stores 0", 10, [](auto& db, auto& k) { return db.IncrementUserScore(k, -25); }, 0},
      {"decrement", 10, [](auto& db, auto& k) { return db.DecrementUserScore(k, 4); }, 6},
      {"set negative stores 0", 10, [](auto& db, auto& k) { return db.UpdateUserScore(k, -3); }, 0},
      {"no wrap at the top", kMax - 1, [](auto& db, auto& k) { return db.IncrementUserScore(k, 5); }, kMax},
      {"no wrap at the bottom", 3, [](auto& db, auto& k) { return db.IncrementUserScore(k, std::numeric_limits<std::int64_t>::min()); }, 0},
      {"decrement by the least value", 3, [](auto& db, auto& k) { return db.DecrementUserScore(k, std::numeric_limits<std::int64_t>::min()); }, kMax},
      {"atomic update clamps", 10, [](auto& db, auto& k) { UserInfo v; v.Score = -7; return db.updateUserAtomic(k, v, {.UpdateScore = true}); }, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "viewer" + std::to_string(n++);
    Create(key, Viewer("V", c.start));
    DbStatus s = c.op(db_, key);
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.message();
    EXPECT_EQ(Get(key).Score, c.expected) << c.what;
    EXPECT_EQ(IndexKeysOf(db_, Bucket::kScores, key), std::vector<std::string>{IndexKey(c.expected, key)}) << c.what;
  }
  ExpectIndexesInStep(db_);
}

TEST_F(Leaderboard, WhichChangesRefreshLastUpdated) {
  const auto t0 = common::Clock::time_point(1700000000s);
  common::Clock::SetManual(t0);
  Create("u", Viewer("Ann", 10, 2));
  common::Clock::Advance(60s);
  ASSERT_TRUE(db_.IncrementUserScore("u", 0).ok());
  ASSERT_TRUE(db_.UpdateUserScore("u", 10).ok());
  ASSERT_TRUE(db_.IncrementUserCardCount("u", 0).ok());
  EXPECT_EQ(Get("u").LastUpdated, 1700000000) << "no change, no write";
  ASSERT_TRUE(db_.IncrementUserCount("u", 0).ok());
  EXPECT_EQ(Get("u").LastUpdated, 1700000060) << "the play counter is written every time";
  common::Clock::Advance(60s);
  ASSERT_TRUE(db_.UpdateUserName("u", "").ok());
  ASSERT_TRUE(db_.UpdateUserAvatar("u", "").ok());
  UserInfo u = Get("u");
  EXPECT_EQ(u.Name, "Ann");
  EXPECT_EQ(u.LastUpdated, 1700000120);
  common::Clock::set_speed(1);
  ASSERT_TRUE(db_.UpdateUserName("u", "Bea").ok());
  ASSERT_TRUE(db_.UpdateUserReviveTime("u", 42).ok());
  ASSERT_TRUE(db_.IncrementUserBankruptCount("u", 3).ok());
  ASSERT_TRUE(db_.DecrementUserCardCount("u", 1).ok());
  u = Get("u");
  EXPECT_EQ(u.Name, "Bea");
  EXPECT_EQ(u.ReviveTime, 42);
  EXPECT_EQ(u.BankruptCount, 3);
  EXPECT_EQ(u.CardCount, 1);
  ExpectIndexesInStep(db_);
}

// ---- faults the store must not have ----

TEST_F(Leaderboard, ReplacingARecordTakesItsOldIndexKeysWithIt) {
  Create("u", Viewer("Ann", 10, 1));
  Create("u", Viewer("Ann", 20, 5));
  EXPECT_EQ(IndexKeysOf(db_, Bucket::kScores, "u"), std::vector<std::string>{IndexKey(20, "u")});
  EXPECT_EQ(IndexKeysOf(db_, Bucket::kCards, "u"), std::vector<std::string>{IndexKey(5, "u")});
  Create("n", Viewer("Neg", -5, -1));
  EXPECT_EQ(Get("n").Score, 0) << "a negative counter would sort above every positive one";
  EXPECT_EQ(ExpectIndexesInStep(db_), 2u);
}

TEST_F(Leaderboard, MissingViewerIsNotFoundAndNothingIsCreated) {
  UserInfo u;
  DbStatus s = db_.GetUser("ghost", u);
  EXPECT_TRUE(s.IsNotFound());
  EXPECT_EQ(s.message(), "user not found");
  const std::function<DbStatus()> ops[] = {
      [&] { return db_.UpdateUserScore("ghost", 1); },        [&] { return db_.IncrementUserScore("ghost", 1); },
      [&] { return db_.IncrementUserCardCount("ghost", 1); }, [&] { return db_.IncrementUserBankruptCount("ghost", 1); },
      [&] { return db_.IncrementUserCount("ghost", 1); },     [&] { return db_.UpdateUserName("ghost", "x"); },
      [&] { return db_.UpdateUserAvatar("ghost", "x"); },     [&] { return db_.UpdateUserReviveTime("ghost", 1); },
  };
  for (auto& op : ops) {
    s = op();
    EXPECT_TRUE(s.IsNotFound());
    EXPECT_EQ(s.message(), "用户不存在: ghost");
  }
  EXPECT_TRUE(Keys(db_, Bucket::kUsers).empty());
  EXPECT_TRUE(Keys(db_, Bucket::kScores).empty());
}

TEST_F(Leaderboard, UnreadableRecordIsAFailureNotAnAbsenceAndIsNeverOverwritten) {
  ASSERT_TRUE(db_.store().Update([](WriteTxn& t) { return t.Put(Bucket::kUsers, "bad", "{not json"); }).ok());
  UserInfo u;
  DbStatus s = db_.GetUser("bad", u);
  EXPECT_EQ(s.code(), DbStatus::Code::kFailed) << s.message();
  EXPECT_FALSE(db_.CreateUserIfAbsent("bad", Viewer("New", 5)).ok());
  EXPECT_FALSE(db_.BatchUpsertUsers({{"bad", Viewer("New", 5)}}).ok());
  EXPECT_FALSE(db_.IncrementUserScore("bad", 1).ok());
  std::string stored;
  ASSERT_TRUE(db_.store().View([&](const ReadTxn& t) { return t.Get(Bucket::kUsers, "bad", stored); }).ok());
  EXPECT_EQ(stored, "{not json");
}

TEST_F(Leaderboard, EmptyAndOverlongKeysAreRefusedWithTheirOwnError) {
  const std::size_t limit = db_.store().MaxKeySize() - kIndexPrefix;
  for (const std::string& key : {std::string(), std::string(limit + 1, 'k')}) {
    UserInfo u;
    EXPECT_EQ(db_.GetUser(key, u).code(), DbStatus::Code::kInvalidKey);
    EXPECT_EQ(db_.CreateUserIfAbsent(key, Viewer("x")).code(), DbStatus::Code::kInvalidKey);
    EXPECT_EQ(db_.BatchUpsertUsers({{"fine", Viewer("x")}, {key, Viewer("x")}}).code(), DbStatus::Code::kInvalidKey);
    EXPECT_EQ(db_.IncrementUserScore(key, 1).code(), DbStatus::Code::kInvalidKey);
  }
  EXPECT_TRUE(Keys(db_, Bucket::kUsers).empty()) << "a batch with one bad key writes nothing";
  Create(std::string(limit, 'k'), Viewer("longest"));
  EXPECT_EQ(ExpectIndexesInStep(db_), 1u);
}

TEST(LeaderboardNotOpen, EveryOperationSaysNotOpen) {
  LeaderboardDB db;
  UserInfo u;
  const DbStatus results[] = {
      db.GetUser("u", u), db.BatchUpsertUsers({{"u", u}}), db.CreateUserIfAbsent("u", u), db.IncrementUserScore("u", 1),
      db.UpdateUserScore("u", 1), db.IncrementUserCount("u", 1), db.UpdateUserName("u", "n"),
      db.store().View([](const ReadTxn&) { return DbStatus::OK(); })};
  for (const DbStatus& s : results) {
    EXPECT_EQ(s.code(), DbStatus::Code::kNotOpen);
    EXPECT_EQ(s.message(), "leaderboard not open");
  }
}

// ---- concurrency ----

TEST_F(Leaderboard, TwoTasksIncrementingOneViewerAThousandTimesEachCountEveryOne) {
  Create("u", Viewer("Ann", 7));
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t)
    tasks.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (!db_.IncrementUserScore("u", 1).ok()) ++failures;
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Get("u").Score, 2007);
  EXPECT_EQ(IndexKeysOf(db_, Bucket::kScores, "u").size(), 1u);
}

TEST_F(Leaderboard, TasksCreatingTheSameNewViewerAllCount) {
  std::vector<std::thread> tasks;
  std::atomic<int> created{0}, failures{0};
  for (int t = 0; t < 8; ++t)
    tasks.emplace_back([&] {
      bool made = false;
      if (!db_.CreateUserIfAbsent("new", Viewer("Ann", 5, 1), &made).ok()) ++failures;
      if (made) ++created;
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Get("new").Score, 40) << "the losers' points are added, not dropped";
  EXPECT_EQ(Get("new").CardCount, 8);
  EXPECT_EQ(ExpectIndexesInStep(db_), 1u);
}

TEST_F(Leaderboard, ChangesWaitingTogetherShareOneCommitAndAFailingOneIsUndoneAlone) {
  common::Signal release;
  std::atomic<bool> leading{false};
  std::thread leader([&] {
    db_.store().Update([&](WriteTxn& t) {
      leading = true;
      release.wait();  // holds the writer while the others queue up
      return t.Put(Bucket::kCache, "first", "");
    });
  });
  while (!leading) std::this_thread::sleep_for(1ms);
  std::thread failing([&] {
    DbStatus s = db_.store().Update([](WriteTxn& t) {
      (void)t.Put(Bucket::kCache, "undone", "");
      return DbStatus::Failed("refused");
    });
    EXPECT_EQ(s.message(), "refused");
  });
  std::thread good([&] { EXPECT_TRUE(db_.store().Update([](WriteTxn& t) { return t.Put(Bucket::kCache, "kept", ""); }).ok()); });
  while (db_.store().waiting() < 2) std::this_thread::sleep_for(1ms);
  const auto commits_before = db_.store().commits();
  release.fire();
  leader.join();
  failing.join();
  good.join();
  EXPECT_EQ(db_.store().commits() - commits_before, 2u) << "the two waiting changes committed together";
  EXPECT_EQ(Keys(db_, Bucket::kCache), (std::vector<std::string>{"first", "kept"}));
}

// A live event's record and points in one commit: a new viewer is created with the event's name
// and avatar and its points; a known one keeps its name, takes a non-empty avatar and adds the
// points in turn (clamped at 0 between awards, saturating at the top).
TEST_F(Leaderboard, TouchViewerCreatesOrRefreshesAndAddsEveryAward) {
  LeaderboardDB::Touched found{};
  ASSERT_TRUE(db_.TouchViewer("v", "小安", "a.png", {5, 7}, &found).ok());
  EXPECT_EQ(found, LeaderboardDB::Touched::kCreated);
  EXPECT_EQ(Get("v").Name, "小安");
  EXPECT_EQ(Get("v").Score, 12);
  ASSERT_TRUE(db_.TouchViewer("v", "改名", "", {-50, 3, kMax}, &found).ok());
  EXPECT_EQ(found, LeaderboardDB::Touched::kRefreshed);
  EXPECT_EQ(Get("v").Name, "小安");
  EXPECT_EQ(Get("v").Avatar, "a.png") << "an event without avatar keeps the stored one";
  EXPECT_EQ(Get("v").Score, kMax) << "-50 stops at 0, then 3, then saturates";
  EXPECT_EQ(db_.TouchViewer("", "n", "", {1}).code(), DbStatus::Code::kInvalidKey);
  EXPECT_EQ(ExpectIndexesInStep(db_), 1u);
}

// Changes that nobody waits for, mixed with waiting callers from many tasks: each callback runs
// once, only after its change is on disk, the changes share commits, and nothing is lost.
TEST_F(Leaderboard, AsynchronousChangesAreReportedOnceEachAfterTheirCommit) {
  constexpr int kTasks = 8, kEach = 200;
  std::atomic<int> reported{0}, unseen{0}, failed{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t)
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 10);
        if (i % 5 == 4) {  // now and then a caller that waits
          if (!db_.TouchViewer(key, "N", "", {1}).ok()) ++failed;
          continue;
        }
        db_.TouchViewerAsync(key, "N", "", {1}, [&, key](DbStatus s, LeaderboardDB::Touched) {
          if (!s.ok()) ++failed;
          UserInfo u;  // the change is already visible to a reader that starts now
          if (!db_.GetUser(key, u).ok() || u.Score == 0) ++unseen;
          ++reported;
        });
      }
    });
  for (auto& t : tasks) t.join();
  for (int i = 0; i < 5000 && reported < kTasks * kEach * 4 / 5; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(reported, kTasks * kEach * 4 / 5);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(unseen, 0);
  std::int64_t total = 0;
  for (int t = 0; t < kTasks; ++t)
    for (int k = 0; k < 10; ++k) total += Get("t" + std::to_string(t) + "-" + std::to_string(k)).Score;
  EXPECT_EQ(total, kTasks * kEach);
  EXPECT_LT(db_.store().commits(), static_cast<std::uint64_t>(kTasks * kEach)) << "concurrent changes share commits";
  EXPECT_EQ(ExpectIndexesInStep(db_), static_cast<std::size_t>(kTasks * 10));
}

// Every pool thread busy (as when game tasks pile up behind a slow overlay) must not stop the
// commits: a writer waiting in the pool's backlog would leave each caller waiting for it.
TEST_F(Leaderboard, ChangesCommitWhileEveryPoolThreadIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> busy{0};
  while (common::pool_stats().threads < common::kMaxPoolThreads || common::pool_stats().idle > 0) {
    ASSERT_TRUE(common::spawn([&busy, released] {
      ++busy;
      released.wait();
    }));
  }
  auto changes = std::async(std::launch::async, [&] {
    std::atomic<int> reported{0};
    db_.TouchViewerAsync("a", "A", "", {1}, [&](DbStatus, LeaderboardDB::Touched) { ++reported; });
    const bool waited = db_.TouchViewer("b", "B", "", {2}).ok();
    return waited && reported == 1;
  });
  const bool committed = changes.wait_for(10s) == std::future_status::ready;
  release.set_value();  // let the pool go whatever happened
  ASSERT_TRUE(committed) << "the changes waited for a pool thread";
  EXPECT_TRUE(changes.get());
  EXPECT_EQ(Get("a").Score, 1);
  EXPECT_EQ(Get("b").Score, 2);
}

TEST(LeaderboardAsync, AStoreThatIsNotOpenAnswersAtOnce) {
  LeaderboardDB db;
  DbStatus got = DbStatus::OK();
  db.TouchViewerAsync("v", "n", "", {1}, [&](DbStatus s, LeaderboardDB::Touched) { got = s; });
  EXPECT_EQ(got.code(), DbStatus::Code::kNotOpen);
}

TEST(LeaderboardGrowth, AFullMapGrowsAndNothingIsLost) {
  TempFolder folder;
  LeaderboardDB db;
  ASSERT_TRUE(db.Open(folder.db(), {.initial_map_size = 256 << 10}).ok());
  const std::size_t before = db.store().map_size();
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        UserInfo u = Viewer(std::string(1200, 'n'), i);
        if (!db.CreateUserIfAbsent("t" + std::to_string(t) + "-" + std::to_string(i), u).ok()) ++failures;
      }
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(db.store().map_size(), before);
  EXPECT_EQ(ExpectIndexesInStep(db), 800u);
}

// ---- other processes ----

// What a child started by StartChild does; skipped in an ordinary run.
TEST(LeaderboardChild, Run) {
  const char* child_task = std::getenv("LEADERBOARD_CHILD");
  if (child_task == nullptr) GTEST_SKIP() << "runs only as a child of the tests below";
  std::string mode(child_task, std::strchr(child_task, ':')), path(std::strchr(child_task, ':') + 1);
  LeaderboardDB db;
  const auto start = std::chrono::steady_clock::now();
  DbStatus s = db.Open(path);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (mode == "open") {
    WriteLine((s.ok() ? "opened " : "refused ") + std::to_string(waited.count()) + " " + s.message());
    return;
  }
  ASSERT_TRUE(s.ok()) << s.message();
  // "burst": 16 tasks, each with viewers of its own; a line per acknowledged score.
  std::vector<std::thread> tasks;
  for (int t = 0; t < 16; ++t)
    tasks.emplace_back([&, t] {
      std::map<std::string, std::int64_t> scores;
      for (int i = 0;; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 20);
        DbStatus r = scores.count(key) ? db.IncrementUserScore(key, 1) : db.CreateUserIfAbsent(key, Viewer("V", 1));
        if (r.ok() && i % 3 == 0) r = db.IncrementUserCardCount(key, 1);
        if (!r.ok()) return WriteLine("error " + r.message());
        WriteLine("ack " + key + " " + std::to_string(++scores[key]));
      }
    });
  for (auto& t : tasks) t.join();
}

TEST_F(Leaderboard, ASecondProcessIsRefusedAfterAboutOneSecondAndOpensOnceTheFirstLetsGo) {
  FILE* out = nullptr;
  pid_t pid = StartChild("open", folder_.db(), &out);
  ASSERT_GT(pid, 0);
  auto lines = Lines(out, "refused ");
  fclose(out);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(lines.size(), 1u);
  // The wait itself is timed on the manual clock below; here only: about a second, not forever.
  const int waited_ms = std::stoi(lines[0]);
  EXPECT_GE(waited_ms, 950);
  EXPECT_LT(waited_ms, 10000);
  EXPECT_NE(lines[0].find("timeout"), std::string::npos) << lines[0];

  holder_.reset();
  pid = StartChild("open", folder_.db(), &out);
  lines = Lines(out, "opened ");
  fclose(out);
  waitpid(pid, &status, 0);
  EXPECT_EQ(lines.size(), 1u) << "the lock goes with the store";
}

TEST_F(Leaderboard, AFailedOpenLetsGoOfTheFileAndMayBeTriedAgain) {
  LeaderboardDB second;
  const StoreOptions quick{.lock_timeout = 100ms};
  EXPECT_FALSE(second.Open(folder_.db(), quick).ok()) << "this process already holds the file";
  EXPECT_FALSE(second.IsOpen());
  holder_.reset();
  DbStatus s = second.Open(folder_.db(), quick);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_FALSE(LeaderboardDB().Open("/nonexistent-folder/leaderboard.db", quick).ok());
}

TEST_F(Leaderboard, WaitingForTheLockEndsAtOneSecondOfClockTime) {
  common::Clock::SetManual();
  LeaderboardDB second;
  std::atomic<bool> returned{false};
  DbStatus s;
  std::thread opening([&] {
    s = second.Open(folder_.db());
    returned = true;
  });
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(999ms);
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  EXPECT_FALSE(returned) << "still waiting for the other holder";
  common::Clock::Advance(1ms);
  opening.join();
  common::Clock::set_speed(1);
  EXPECT_NE(s.message().find("timeout"), std::string::npos) << s.message();
  EXPECT_FALSE(second.IsOpen());
}

TEST(LeaderboardCrash, AWriterKilledMidBurstLosesNoAcknowledgedUpdateAndLeavesIndexesInStep) {
  TempFolder folder;
  FILE* out = nullptr;
  pid_t pid = StartChild("burst", folder.db(), &out);
  ASSERT_GT(pid, 0);
  std::size_t seen = 0;
  auto acks = Lines(out, "ack ", 1500, &seen);
  kill(pid, SIGKILL);
  // Lines already written before the kill are acknowledged too.
  for (auto& line : Lines(out, "ack ")) acks.push_back(line);
  fclose(out);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
  ASSERT_GE(seen, 1500u);

  std::map<std::string, std::int64_t> acknowledged;
  for (auto& line : acks) {
    std::istringstream in(line);
    std::string key;
    std::int64_t score = 0;
    in >> key >> score;
    acknowledged[key] = std::max(acknowledged[key], score);
  }
  LeaderboardDB db;
  ASSERT_TRUE(db.Open(folder.db()).ok());
  for (auto& [key, score] : acknowledged) {
    UserInfo u;
    ASSERT_TRUE(db.GetUser(key, u).ok()) << key;
    EXPECT_GE(u.Score, score) << key;
    EXPECT_LE(u.Score, score + 1) << key << ": at most the one update in flight";
  }
  ExpectIndexesInStep(db);
}
