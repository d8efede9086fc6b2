// Rankings, search, the rank cache and daily sign-in on a real store in a temporary folder. Time
// is the manual clock; sign-in dates are taken in a named time zone (TZ), including the two
// daylight-saving days of the year.
#include "controller/logic/leaderboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/clock.h"

using namespace logic;
using model::UserInfo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "leaderboard-rank-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string db() const { return path_ + "/leaderboard.db"; }

 private:
  std::string path_;
};

UserInfo Viewer(const std::string& name, std::int64_t score = 0, std::int64_t cards = 0, std::int64_t bankrupt = 0) {
  UserInfo u;
  u.Name = name;
  u.Score = score;
  u.CardCount = cards;
  u.BankruptCount = bankrupt;
  return u;
}

// prefix + number (GCC 12 warns falsely about "text" + std::to_string(...)).
std::string Numbered(const char* prefix, int n) {
  char out[32];
  snprintf(out, sizeof out, "%s%d", prefix, n);
  return out;
}

std::vector<std::string> Names(const std::vector<UserInfo>& users) {
  std::vector<std::string> out;
  for (auto& u : users) out.push_back(u.Name);
  return out;
}
std::vector<std::string> Keys(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.UserKey);
  return out;
}

class LeaderboardRank : public testing::Test {
 protected:
  void SetUp() override {
    common::Clock::SetManual(common::Clock::time_point(1700000000s));
    ASSERT_TRUE(db_.Open(folder_.db()).ok());
  }
  void TearDown() override { common::Clock::set_speed(1); }
  void Create(const std::string& key, const UserInfo& u) {
    DbStatus s = db_.BatchUpsertUsers({{key, u}});
    ASSERT_TRUE(s.ok()) << s.message();
  }
  std::vector<UserInfo> Top(std::int64_t n) {
    std::vector<UserInfo> out;
    DbStatus s = db_.GetTopN(n, out);
    EXPECT_TRUE(s.ok()) << s.message();
    return out;
  }
  std::vector<std::string> Search(const SearchOptions& o) {
    std::vector<SearchResult> rows;
    DbStatus s = db_.SearchUsersAdvanced(o, rows);
    EXPECT_TRUE(s.ok()) << s.message();
    return Keys(rows);
  }
  TempFolder folder_;
  LeaderboardDB db_;
};

}  // namespace

// ---- rankings ----

TEST_F(LeaderboardRank, EqualScoresRankInKeyOrderInTheTopListAndForOneViewer) {
  Create("b", Viewer("B", 100, 1));
  Create("a", Viewer("A", 100, 7));
  Create("c", Viewer("C", 50, 3));
  std::vector<UserInfo> top = Top(10);
  EXPECT_EQ(Names(top), (std::vector<std::string>{"A", "B", "C"}));
  for (std::size_t i = 0; i < top.size(); ++i) EXPECT_EQ(top[i].Rank, static_cast<std::int64_t>(i) + 1);

  const std::tuple<const char*, std::int64_t, std::int64_t> expected[] = {{"a", 1, 1}, {"b", 2, 3}, {"c", 3, 2}};
  for (auto [key, score_rank, card_rank] : expected) {
    std::int64_t rank = 0;
    UserInfo u;
    ASSERT_TRUE(db_.GetUserScoreRank(key, rank, u).ok()) << key;
    EXPECT_EQ(rank, score_rank) << key;
    EXPECT_EQ(u.Rank, score_rank) << key;
    ASSERT_TRUE(db_.GetUserCardRank(key, rank, u).ok()) << key;
    EXPECT_EQ(rank, card_rank) << key;
    EXPECT_EQ(u.CardRank, card_rank) << key;
  }
}

TEST_F(LeaderboardRank, OrphanIndexKeysAreSkippedByTheTopListButCountedInARankAndErrorsAreTold) {
  Create("a", Viewer("A", 10));
  Create("b", Viewer("B", 5));
  // An index key whose record is gone, above both viewers.
  ASSERT_TRUE(db_.store().Update([](WriteTxn& t) { return t.Put(Bucket::kScores, IndexKey(99, "ghost"), ""); }).ok());
  std::vector<UserInfo> top = Top(2);
  EXPECT_EQ(Names(top), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(top[1].Rank, 2);
  std::int64_t rank = 0;
  UserInfo u;
  ASSERT_TRUE(db_.GetUserScoreRank("b", rank, u).ok());
  EXPECT_EQ(rank, 3);

  DbStatus missing = db_.GetUserScoreRank("nobody", rank, u);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_EQ(missing.message(), "user not found");
  EXPECT_EQ(rank, 0);
  // A record without its card index key.
  ASSERT_TRUE(db_.store().Update([](WriteTxn& t) { return t.Delete(Bucket::kCards, IndexKey(0, "a")); }).ok());
  EXPECT_EQ(db_.GetUserCardRank("a", rank, u).message(), "user not found in card ranking");

  std::vector<UserInfo> none;
  EXPECT_TRUE(db_.GetTopN(0, none).ok());
  EXPECT_TRUE(none.empty());
  LeaderboardDB closed;
  EXPECT_EQ(closed.GetTopN(3, none).code(), DbStatus::Code::kNotOpen);
  EXPECT_EQ(closed.GetUserScoreRank("a", rank, u).code(), DbStatus::Code::kNotOpen);
}

// ---- rank cache ----

TEST_F(LeaderboardRank, TopListsAreCachedPerLengthForFiveMinutesAndCountsShortOfNAreRecomputed) {
  for (int i = 0; i < 12; ++i) Create(Numbered("u", 10 + i), Viewer(Numbered("N", 10 + i), 100 + i));
  const std::vector<UserInfo> first = Top(10);
  // Score changes other than creation and sign-in leave the cache alone: the same list comes back.
  ASSERT_TRUE(db_.IncrementUserScore("u10", 1000).ok());
  EXPECT_EQ(Names(Top(10)), Names(first));
  EXPECT_EQ(Names(Top(3)).front(), "N10") << "a list of another length is read afresh";
  EXPECT_EQ(db_.rankCache().size(), 2u);

  common::Clock::Advance(299s);
  EXPECT_EQ(Names(Top(10)), Names(first));
  common::Clock::Advance(1s);
  EXPECT_EQ(Names(Top(10)).front(), "N10") << "an entry 300 s old counts as absent";

  // A creation clears every list.
  Create("top", Viewer("Top", 5000));
  EXPECT_EQ(Names(Top(3)).front(), "Top");
}

TEST_F(LeaderboardRank, AListShorterThanAskedIsReadAgainEveryTime) {
  Create("a", Viewer("A", 3));
  Create("b", Viewer("B", 2));
  Create("c", Viewer("C", 1));
  EXPECT_EQ(Top(10).size(), 3u);
  ASSERT_TRUE(db_.IncrementUserScore("c", 10).ok());
  EXPECT_EQ(Names(Top(10)), (std::vector<std::string>{"C", "A", "B"}));
}

TEST(RankCache, AListReadBeforeAClearIsNotStoredAndTheOldestEntryGivesWayBeyondAHundred) {
  common::Clock::SetManual(common::Clock::time_point(1700000000s));
  RankCache cache;
  const RankCache::Users stale{Viewer("Old", 1)};
  const std::uint64_t read_began = cache.generation();
  cache.Clear();  // a change committed while the list was being read
  EXPECT_FALSE(cache.Store("top_score_1", stale, read_began));
  EXPECT_FALSE(cache.Get("top_score_1").has_value());
  EXPECT_TRUE(cache.Store("top_score_1", stale, cache.generation()));

  for (int i = 2; i <= 101; ++i) {
    common::Clock::Advance(1s);
    cache.Store(Numbered("top_score_", i), stale, cache.generation());
  }
  EXPECT_EQ(cache.size(), RankCache::kMaxEntries);
  EXPECT_FALSE(cache.Get("top_score_1").has_value()) << "the oldest entry is evicted";
  EXPECT_TRUE(cache.Get("top_score_101").has_value());
  common::Clock::set_speed(1);
}

// The race the clear counter closes, replayed step by step: a reader takes the old list, a
// creation commits and clears, then the reader stores what it read. Without the counter the old
// list would be served for five minutes.
TEST_F(LeaderboardRank, AStaleListCannotBeCachedAfterACommittedChange) {
  Create("a", Viewer("A", 10));
  const std::uint64_t read_began = db_.rankCache().generation();
  const std::vector<UserInfo> read = Top(1);  // computed (and cached) before the change
  Create("b", Viewer("B", 20));
  EXPECT_FALSE(db_.rankCache().Store("top_score_1", read, read_began));
  EXPECT_EQ(Names(Top(1)), std::vector<std::string>{"B"});
}

// ---- search ----

TEST_F(LeaderboardRank, SearchFiltersPagesInKeyOrderAndSortsOnlyThePage) {
  // k00..k44: scores fall with the key, so page 2 in key order is k20..k39, sorted by score.
  for (int i = 0; i < 45; ++i) {
    char key[8];
    snprintf(key, sizeof key, "k%02d", i);
    Create(key, Viewer(Numbered("viewer", i), 1000 - i, i % 5, i % 3));
  }
  Create("xab9", Viewer("Zed", 1'000'000'000));
  Create("zz", Viewer("xaby", 7));
  Create("q1", Viewer("Say \"Hi\"\\now", 3));  // bytes the stored JSON escapes

  std::vector<std::string> page2;
  for (int i = 20; i < 40; ++i) page2.push_back(Numbered("k", i));
  std::vector<std::string> page2_asc(page2.rbegin(), page2.rend());

  struct Case {
    const char* what;
    SearchOptions options;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"page 2 of 20", {.Keyword = "viewer", .Page = 2, .PageSize = 20}, page2},
      {"asc reverses", {.Keyword = "viewer", .SortOrder = "asc", .Page = 2, .PageSize = 20}, page2_asc},
      {"keyword ignores case in the name", {.Keyword = "AB"}, {"zz"}},
      {"escaped bytes in the keyword", {.Keyword = "\"hi\"\\N"}, {"q1"}},
      {"all also looks in the key", {.Keyword = "AB", .SearchField = "all"}, {"xab9", "zz"}},
      {"max 0 is no bound", {.MinScore = 999'999'999, .MaxScore = 0}, {"xab9"}},
      {"bounds inclusive", {.MinScore = 998, .MaxScore = 1000}, {"k00", "k01", "k02"}},
      {"cards and bankrupt", {.MaxScore = 990, .MinCards = 4, .MinBankrupt = 2}, {"k14", "k29", "k44"}},
      {"by name", {.Keyword = "x", .SearchField = "all", .SortBy = "name"}, {"xab9", "zz"}},
      {"by name asc is descending", {.Keyword = "x", .SearchField = "all", .SortBy = "name", .SortOrder = "asc"},
       {"zz", "xab9"}},
      {"by cards", {.MinScore = 996, .MaxScore = 1000, .SortBy = "cards"}, {"k04", "k03", "k02", "k01", "k00"}},
      {"a page past the end", {.Page = 9, .PageSize = 20}, {}},
      {"page number overflow", {.Page = std::numeric_limits<std::int64_t>::max(), .PageSize = 1000}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Search(c.options), c.expected) << c.what;

  std::vector<SearchResult> rows;
  ASSERT_TRUE(db_.SearchUsers("viewer", 3, rows).ok());
  EXPECT_EQ(Keys(rows), (std::vector<std::string>{"k00", "k01", "k02"}));
  EXPECT_EQ(rows[0].Info.Score, 1000);
}

// ---- daily sign-in ----

namespace {

// Sets TZ for one test and puts back what was there.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Clock time of a local wall-clock time in the current TZ.
common::Clock::time_point Local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return common::Clock::time_point(std::chrono::seconds(mktime(&tm)));
}

}  // namespace

class DailySignIn : public LeaderboardRank {
 protected:
  SignInResult SignInAt(common::Clock::time_point when, const std::string& key = "v") {
    common::Clock::SetManual(when);
    SignInResult r;
    DbStatus s = db_.DailySignIn(key, r);
    EXPECT_TRUE(s.ok()) << s.message();
    return r;
  }
  TimeZone zone_{"America/New_York"};
};

TEST_F(DailySignIn, MidnightStartsANewDayAStreakGrowsAndAGapResetsIt) {
  Create("v", Viewer("V", 10));
  SignInResult r = SignInAt(Local(2024, 6, 1, 23, 59));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "签到成功，获得50积分");
  EXPECT_EQ(r.NewScore, 60);
  EXPECT_EQ(r.ConsecutiveDays, 1) << "a first sign-in ever";

  r = SignInAt(Local(2024, 6, 2, 0, 1));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.NewScore, 110);
  EXPECT_EQ(r.ConsecutiveDays, 2);

  r = SignInAt(Local(2024, 6, 2, 22, 0));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "今天已经签到过了");
  EXPECT_EQ(r.NewScore, 110);
  EXPECT_EQ(r.ConsecutiveDays, 2);
  EXPECT_EQ(r.LastSignIn, std::chrono::duration_cast<std::chrono::seconds>(
                              Local(2024, 6, 2, 0, 1).time_since_epoch()).count());

  r = SignInAt(Local(2024, 6, 5, 9, 0));  // two days missed
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.ConsecutiveDays, 1);

  // The score index moved with the points.
  std::int64_t rank = 0;
  UserInfo u;
  ASSERT_TRUE(db_.GetUserScoreRank("v", rank, u).ok());
  EXPECT_EQ(u.Score, 160);
}

TEST_F(DailySignIn, DaylightSavingDaysKeepTheStreak) {
  // 10 March 2024 has 23 hours in New York, 3 November 25.
  const std::pair<common::Clock::time_point, common::Clock::time_point> days[] = {
      {Local(2024, 3, 10, 12, 0), Local(2024, 3, 11, 0, 30)},
      {Local(2024, 3, 9, 23, 30), Local(2024, 3, 10, 23, 30)},
      {Local(2024, 11, 3, 0, 30), Local(2024, 11, 4, 0, 30)},
      {Local(2024, 11, 2, 23, 30), Local(2024, 11, 3, 23, 30)},
  };
  int n = 0;
  for (auto [first, second] : days) {
    const std::string key = Numbered("dst", n++);
    Create(key, Viewer(key));
    EXPECT_EQ(SignInAt(first, key).ConsecutiveDays, 1) << key;
    SignInResult r = SignInAt(second, key);
    EXPECT_TRUE(r.Success) << key;
    EXPECT_EQ(r.ConsecutiveDays, 2) << key;
  }
}

TEST_F(DailySignIn, ClearsTheTopListsAndSignsInOnceUnderConcurrentCallsAndReportsAnAbsentViewer) {
  Create("a", Viewer("A", 100));
  Create("v", Viewer("V", 80));
  EXPECT_EQ(Names(Top(1)), std::vector<std::string>{"A"});

  common::Clock::SetManual(Local(2024, 6, 1, 12, 0));
  std::vector<SignInResult> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { EXPECT_TRUE(db_.DailySignIn("v", r).ok()); });
  for (auto& t : threads) t.join();
  int successes = 0;
  for (auto& r : results) successes += r.Success;
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(Names(Top(1)), std::vector<std::string>{"V"}) << "the sign-in cleared the cached list";

  SignInResult r;
  DbStatus s = db_.DailySignIn("nobody", r);
  EXPECT_TRUE(s.IsNotFound());
  EXPECT_EQ(s.message(), "用户不存在: nobody");
  EXPECT_EQ(r.Message, "用户不存在");
  EXPECT_FALSE(r.Success);
}
