// The live-event helpers the games share: combo counts turned into increments (one combo, a combo
// first seen late, a second combo of the same gift, many viewers at once), the cooling window, the
// bounded keys of the shared maps, and the viewer's record on a real store (created, refreshed,
// skipped without a store or a usable id).
#include "controller/logic/live_event_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace logic;
namespace fs = std::filesystem;

namespace {

// Each test uses its own viewer ids, so the process-wide maps need no reset.
std::string Fresh(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "#" + std::to_string(n++);
}

TEST(LiveEventHelpers, ComboCountsBecomeIncrements) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> counts, added;
  } cases[] = {
      {"one combo", {1, 2, 3}, {1, 1, 1}},
      {"first seen late", {5, 6}, {5, 1}},
      {"second combo of the same gift", {1, 2, 3, 1, 2, 3}, {1, 1, 1, 1, 1, 1}},
      {"same count again is a new combo", {3, 3}, {3, 3}},
      {"jumps", {2, 10, 10, 11}, {2, 8, 10, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string viewer = Fresh("v");
    std::vector<std::int64_t> added;
    for (auto count : c.counts) added.push_back(CorrectGiftCount(viewer, "玫瑰", count));
    EXPECT_EQ(added, c.added);
  }
}

TEST(LiveEventHelpers, CombosOfOtherViewersAndGiftsDoNotMix) {
  const std::string a = Fresh("a"), b = Fresh("b");
  EXPECT_EQ(CorrectGiftCount(a, "玫瑰", 4), 4);
  EXPECT_EQ(CorrectGiftCount(b, "玫瑰", 5), 5);
  EXPECT_EQ(CorrectGiftCount(a, "火箭", 6), 6);
  EXPECT_EQ(CorrectGiftCount(a, "玫瑰", 7), 3);
  // Viewers counted from many tasks at once: each combo adds up to its last count.
  std::vector<std::thread> threads;
  std::vector<std::int64_t> totals(16, 0);
  const std::string base = Fresh("many");
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int count = 1; count <= 500; ++count) totals[t] += CorrectGiftCount(base + std::to_string(t), "心", count);
    });
  for (auto& th : threads) th.join();
  for (auto total : totals) EXPECT_EQ(total, 500);
}

TEST(LiveEventHelpers, CoolingPassesOncePerWindowAndRestartsIt) {
  const std::string key = Fresh("u") + "_666";
  EXPECT_TRUE(PassCooling(key, 10, 1000));   // first: starts the window
  EXPECT_FALSE(PassCooling(key, 10, 1005));
  EXPECT_FALSE(PassCooling(key, 10, 1010));  // exactly the cooling time is not enough
  EXPECT_TRUE(PassCooling(key, 10, 1011));   // restarts the window at 1011
  EXPECT_FALSE(PassCooling(key, 10, 1021));
  EXPECT_TRUE(PassCooling(key, 10, 1022));
  // A clock stepped back by years, or to an absurd time, neither crashes nor locks the key out.
  EXPECT_FALSE(PassCooling(key, 10, -9'000'000'000'000'000'000));
  EXPECT_TRUE(PassCooling(key, 10, 9'000'000'000'000'000'000));
}

TEST(LiveEventHelpers, LongMapKeysAreBoundedAndStayDistinct) {
  EXPECT_EQ(JoinedMapKey("u1", "玫瑰"), "u1_玫瑰");
  const std::string big(1 << 20, 'x');
  const std::string k1 = JoinedMapKey(big + "1", "玫瑰"), k2 = JoinedMapKey(big + "2", "玫瑰");
  EXPECT_LE(k1.size(), kMaxMapKey);
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1, JoinedMapKey(big + "1", "玫瑰"));
}

TEST(LiveEventHelpers, BadgeLevelIsTheFirstBadges) {
  model::LiveUserModel user;
  EXPECT_FALSE(BadgeLevel(user).has_value());
  user.Badges = {{"粉丝团", 7}, {"其他", 30}};
  EXPECT_EQ(BadgeLevel(user), 7);
}

class ViewerRecordTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "viewer-record-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ASSERT_TRUE(db_.Open(dir_ + "/leaderboard.db").ok());
  }
  void TearDown() override { fs::remove_all(dir_); }
  static model::LiveUserModel User(std::string id, std::string nick, std::string avatar) {
    model::LiveUserModel u;
    u.Id = std::move(id);
    u.NickName = std::move(nick);
    u.Avatar = std::move(avatar);
    return u;
  }
  std::string dir_;
  LeaderboardDB db_;
};

TEST_F(ViewerRecordTest, NewViewerIsCreatedAndAKnownOneGetsTheNewAvatar) {
  EXPECT_EQ(EnsureViewerRecord(&db_, User("u1", "小安", "a.png")), ViewerRecord::kReady);
  model::UserInfo u;
  ASSERT_TRUE(db_.GetUser("u1", u).ok());
  EXPECT_EQ(u.Name, "小安");
  EXPECT_EQ(u.Avatar, "a.png");
  EXPECT_EQ(u.Score, 0);
  ASSERT_TRUE(db_.IncrementUserScore("u1", 40).ok());

  EXPECT_EQ(EnsureViewerRecord(&db_, User("u1", "改名", "b.png")), ViewerRecord::kReady);
  ASSERT_TRUE(db_.GetUser("u1", u).ok());
  EXPECT_EQ(u.Avatar, "b.png");
  EXPECT_EQ(u.Name, "小安") << "only the avatar is refreshed";
  EXPECT_EQ(u.Score, 40) << "a known viewer is never re-created";
  EXPECT_EQ(EnsureViewerRecord(&db_, User("u1", "", "")), ViewerRecord::kReady);
  ASSERT_TRUE(db_.GetUser("u1", u).ok());
  EXPECT_EQ(u.Avatar, "b.png") << "an event without avatar keeps the stored one";
}

TEST_F(ViewerRecordTest, NoStoreOrUnusableIdSkipsTheLeaderboardSteps) {
  EXPECT_EQ(EnsureViewerRecord(nullptr, User("u1", "a", "")), ViewerRecord::kSkipped);
  EXPECT_EQ(EnsureViewerRecord(&db_, User("", "无名", "")), ViewerRecord::kSkipped);
  EXPECT_EQ(EnsureViewerRecord(&db_, User(std::string(100000, 'x'), "长", "")), ViewerRecord::kSkipped);
  std::vector<SearchResult> all;
  ASSERT_TRUE(db_.SearchUsers("", 100, all).ok());
  EXPECT_TRUE(all.empty());
}

}  // namespace
