// The pinball queue and round end in process, on the manual clock and a real leaderboard file:
// joining by gift, like and stake, display order, guard and critical hits with the multiplier,
// settlement payouts with cards, guard refunds, clearing the game, a duplicate win paying once, a
// gift during a settlement landing in the next round, the lever, multiplier reports below 1, and
// a flood of gifts from many tasks that must neither lose nor wrap points.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "common/clock.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/pinball_game_round.h"
#include "controller/logic/pinball_link.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace logic;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using overlay_test::WaitUntil;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Recorder {
  std::mutex mu;
  std::vector<std::string> speech, overlay, effects;
  std::vector<std::int64_t> launches;
  std::int64_t balls = 0;
  template <class T>
  void Add(std::vector<T>& to, T v) {
    std::lock_guard lock(mu);
    to.push_back(std::move(v));
  }
  template <class T>
  std::vector<T> Get(const std::vector<T>& from) {
    std::lock_guard lock(mu);
    return from;
  }
};

model::ControlMsgModel Reg(std::int64_t score, std::int64_t useType = 0, std::string type = "6", std::string key = "玫瑰") {
  model::ControlMsgModel r;
  r.Type = std::move(type);
  r.Key = std::move(key);
  r.ExcKey.Score = score;
  r.UseType = useType;
  return r;
}

model::LiveMsgModel Live(std::int64_t type, const std::string& user) {
  model::LiveMsgModel m;
  m.Platform = "Douyin";
  m.Type = type;
  m.Data.User.Id = user;
  m.Data.User.NickName = "N" + user;
  m.Data.User.Avatar = "a.png";
  return m;
}
model::LiveMsgModel Gift(const std::string& user, std::int64_t count, std::int64_t combo = 0) {
  auto m = Live(model::kLiveGift, user);
  m.Data.GiftName = "玫瑰";
  m.Data.GiftCount = count;
  m.Data.ComboCount = combo;
  return m;
}
model::LiveMsgModel Comment(const std::string& user, const std::string& text) {
  auto m = Live(model::kLiveComment, user);
  m.Data.Content = text;
  return m;
}

class PinBallGameTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pinball-game-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ASSERT_TRUE(db_.Open(dir_ + "/leaderboard.db").ok());
    common::Clock::SetManual();
    baseline_ = common::pool_stats().running();
    PinBallGameActions a;
    a.speak = [this](const std::string& t) { rec_.Add(rec_.speech, t); };
    a.announce = [this](const std::string& j) { rec_.Add(rec_.overlay, j); };
    a.addBalls = [this](std::int64_t n) {
      std::lock_guard lock(rec_.mu);
      rec_.balls += n;
    };
    a.effectSound = [this](const std::string& f) {
      rec_.Add(rec_.effects, f);
      if (onEffect_) onEffect_();
      return true;
    };
    a.launch = [this](std::int64_t s) { rec_.Add(rec_.launches, s); };
    a.store = [this] { return &db_; };
    SetPinBallGameActions(a);
    app::MutableSettingModel() = {};
    Multiplier = 2;
    IsCritical = 0;
    std::lock_guard lock(updateMutex);
    QueuingGameplayList.clear();
    SettlementList.clear();
  }
  void TearDown() override {
    Settle();
    SetPinBallGameActions(PinBallGameActions::Real());
    app::MutableSettingModel() = {};
    common::Clock::set_speed(1);
    fs::remove_all(dir_);
  }
  void Settle() {
    ASSERT_TRUE(WaitUntil([&] {
      auto s = common::pool_stats();
      return s.running() <= baseline_ && s.backlog == 0;
    }));
  }
  void Give(const std::string& user, std::int64_t score, std::int64_t useType = 0, std::int64_t clears = 0) {
    model::UserInfo u;
    u.Name = "N" + user;
    u.Score = score;
    u.BankruptCount = clears;
    ASSERT_TRUE(db_.BatchUpsertUsers({{user, u}}).ok());
    (void)useType;
  }
  model::UserInfo User(const std::string& user) {
    model::UserInfo u;
    db_.GetUser(user, u);
    return u;
  }
  std::vector<model::QueuingGameplayModel> Queue() {
    std::lock_guard lock(updateMutex);
    return QueuingGameplayList;
  }
  model::QueuingGameplayModel Entry(const std::string& user) {
    for (auto& e : Queue())
      if (e.Oid == user) return e;
    return {};
  }
  std::vector<std::string> Speech() {
    Settle();
    return rec_.Get(rec_.speech);
  }
  // The overlay messages of one MsgType, in the order sent.
  std::vector<boost::json::value> Overlays(std::int64_t msgType) {
    std::vector<boost::json::value> out;
    for (const auto& j : rec_.Get(rec_.overlay)) {
      auto v = boost::json::parse(j);
      if (v.at("MsgType").as_int64() == msgType) out.push_back(v.at("Datas"));
    }
    return out;
  }
  std::vector<std::int64_t> MsgTypes() {
    std::vector<std::int64_t> out;
    for (const auto& j : rec_.Get(rec_.overlay)) out.push_back(boost::json::parse(j).at("MsgType").as_int64());
    return out;
  }
  void Enter(const std::string& user, std::int64_t curScore, std::int64_t likeScore = 0, std::int64_t critical = 0,
             std::int64_t guard = 0) {
    model::QueuingGameplayModel e;
    e.Oid = user;
    e.Nickname = "N" + user;
    e.CurScore = curScore;
    e.LikeScore = likeScore;
    e.IsCritical = critical;
    e.GuardValue = guard;
    std::lock_guard lock(updateMutex);
    QueuingGameplayList.push_back(e);
  }

  std::string dir_;
  LeaderboardDB db_;
  Recorder rec_;
  std::function<void()> onEffect_;
  std::size_t baseline_ = 0;
};

bool Contains(const std::vector<std::string>& texts, const std::string& part) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

}  // namespace

TEST_F(PinBallGameTest, FirstGiftOfANewViewerJoinsJumpingFeedsFiveBallsAndIsThanked) {
  UpdateQueuingGameplayList2(Gift("u1", 3), Reg(10));
  auto e = Entry("u1");
  EXPECT_EQ(e.CurScore, 30);
  EXPECT_EQ(e.IsJumping, 1);
  EXPECT_EQ(rec_.balls, 5);
  EXPECT_EQ(User("u1").Name, "Nu1") << "a first-time viewer gets a record";
  auto speech = Speech();
  EXPECT_TRUE(Contains(speech, "感谢Nu1送的玫瑰等于30猪猪")) << testing::PrintToString(speech);
  EXPECT_TRUE(Contains(speech, "Nu130猪猪")) << "the one-entry announcement";
  EXPECT_EQ(MsgTypes(), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(Overlays(1)[0].as_array().size(), 1u);

  // A second gift adds to the entry; a third viewer makes the queue 3 long: no more balls.
  UpdateQueuingGameplayList2(Gift("u1", 2), Reg(10));
  UpdateQueuingGameplayList2(Gift("u2", 1), Reg(10));
  UpdateQueuingGameplayList2(Gift("u3", 1), Reg(10));
  EXPECT_EQ(Entry("u1").CurScore, 50);
  EXPECT_EQ(rec_.balls, 10);
}

TEST_F(PinBallGameTest, NegativeAndHugeCountsNeverMakeNegativeOrWrappedPoints) {
  UpdateQueuingGameplayList2(Gift("neg", -5), Reg(10));
  UpdateQueuingGameplayList2(Gift("negp", 5), Reg(-10));
  UpdateQueuingGameplayList2(Gift("big", kMax), Reg(kMax));
  UpdateQueuingGameplayList2(Gift("big", kMax), Reg(kMax));
  EXPECT_EQ(Entry("neg").CurScore, 0);
  EXPECT_EQ(Entry("negp").CurScore, 0);
  EXPECT_EQ(Entry("big").CurScore, kMax) << "saturates";
}

TEST_F(PinBallGameTest, StakesTakeTheViewersOwnPoints) {
  struct Case {
    std::int64_t score;
    std::string comment;
    std::int64_t stake;  // 0: refused
  } cases[] = {{95, "仓5", 47}, {9, "仓1", 0}, {100, "仓10", 100}, {100, "仓11", 0}, {100, "仓3", 30},
               {100, "20", 20},  {10, "20", 0}, {100, "-5", 0},     {100, "仓", 0},   {-4, "1", 0}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string user = "s" + std::to_string(i++);
    Give(user, c.score);
    UpdateQueuingGameplayList2(Comment(user, c.comment), Reg(0, 0, "3", ""));
    EXPECT_EQ(Entry(user).CurScore, c.stake) << c.comment << " against " << c.score;
    EXPECT_EQ(User(user).Score, std::max<std::int64_t>(c.score - c.stake, c.score < 0 ? 0 : c.score - c.stake))
        << c.comment;
  }
  // A second stake adds to the entry and lowers its score.
  Give("again", 100);
  UpdateQueuingGameplayList2(Comment("again", "10"), Reg(0, 0, "3", ""));
  UpdateQueuingGameplayList2(Comment("again", "仓5"), Reg(0, 0, "3", ""));
  EXPECT_EQ(Entry("again").CurScore, 55);
  EXPECT_EQ(User("again").Score, 45);
  // Without a leaderboard record a stake is refused.
  UpdateQueuingGameplayList2(Comment("nobody", "5"), Reg(0, 0, "3", ""));
  EXPECT_EQ(Entry("nobody").Oid, "");
}

TEST_F(PinBallGameTest, JumpingEntriesAreShownFirstEachByScore) {
  std::vector<model::QueuingGameplayModel> list(4);
  list[0].CurScore = 100;
  list[1].CurScore = 50, list[1].IsJumping = 1;
  list[2].CurScore = 10;
  list[3].CurScore = 80, list[3].IsJumping = 1;
  std::vector<std::int64_t> order;
  for (auto& e : DisplayOrder(list)) order.push_back(e.CurScore);
  EXPECT_EQ(order, (std::vector<std::int64_t>{80, 50, 100, 10}));
}

TEST_F(PinBallGameTest, GroupCriticalHitDoublesTheMultiplierOncePerRound) {
  app::MutableSettingModel().PinBallSetting.IsTeamMultiplier = 1;
  Multiplier = 8192;
  UpdateQueuingGameplayList2(Gift("c1", 1), Reg(10, kSureCriticalGift));
  EXPECT_EQ(Multiplier.load(), 16384);
  EXPECT_EQ(Entry("c1").IsCritical, 1);
  UpdateQueuingGameplayList2(Gift("c2", 1), Reg(10, kSureCriticalGift));
  EXPECT_EQ(Multiplier.load(), 16384) << "once per round";
  EXPECT_EQ(Entry("c2").IsCritical, 1) << "the entry's own hit still counts";
  auto fours = Overlays(kMultiplierMsgType);
  ASSERT_EQ(fours.size(), 1u);
  EXPECT_EQ(fours[0].as_int64(), 16384);
  EXPECT_TRUE(Contains(Speech(), "并且触发暴击 全体再次感谢Nc1"));

  // A chance gift of a viewer with 30 clears always hits; the cap stops the doubling.
  IsCritical = 0;
  Multiplier = 10240;
  Give("c3", 0, 0, 30);
  UpdateQueuingGameplayList2(Gift("c3", 1), Reg(10, kCriticalChanceGift));
  EXPECT_EQ(Entry("c3").IsCritical, 1);
  EXPECT_EQ(Multiplier.load(), 10240);
}

TEST_F(PinBallGameTest, GuardGiftRaisesTheGuardOfAFreshViewer) {
  UpdateQueuingGameplayList2(Gift("g", 1), Reg(10, kGuardGift));
  EXPECT_GE(Entry("g").GuardValue, 1);
  EXPECT_TRUE(Contains(Speech(), "并且触发守护，本轮猪猪得到百分之10守护"));
  // The guard chance: the first level is sure, every 10 clears make it one step easier.
  std::lock_guard lock(updateMutex);
  EXPECT_TRUE(ProbabilityBasedOnNumber(0, 0));
  EXPECT_TRUE(ProbabilityBasedOnNumber(2, 30));
  EXPECT_TRUE(ProbabilityBasedOnNumber(kMax, std::numeric_limits<std::int64_t>::min()) ||
              !ProbabilityBasedOnNumber(kMax, 0));
}

TEST_F(PinBallGameTest, SettlementPaysMultipliedPointsAndCardsThenClearsTheQueue) {
  struct Case {
    std::int64_t cur, like, critical, likeSetting, cardPrice, maxCards;
    std::int64_t paid, cards;
  } cases[] = {
      {120, 0, 1, 0, 0, 0, 480, 9},  {300, 0, 1, 0, 0, 0, 1200, 10}, {5, 5, 0, 0, 0, 0, 0, 0},
      {5, 5, 0, 1, 0, 0, 10, 0},     {100, 0, 0, 0, -3, -7, 200, 4},  {10, 20, 0, 0, 0, 0, 0, 0},
      {100, 0, 0, 2, 0, 0, 0, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string user = "p" + std::to_string(i++);
    auto& s = app::MutableSettingModel().PinBallSetting;
    s.IsSettlementLikeSorce = c.likeSetting, s.DuiCardCount = c.cardPrice, s.DuiCardMaxCount = c.maxCards;
    Give(user, 0);
    Enter(user, c.cur, c.like, c.critical);
    Multiplier = 2;
    Settlement();
    EXPECT_EQ(User(user).Score, c.paid) << "case " << i;
    EXPECT_EQ(User(user).CardCount, c.cards) << "case " << i;
    EXPECT_TRUE(Queue().empty());
  }
  // Order of one settlement's messages: results, the emptied queue, then the two clears.
  rec_.overlay.clear();
  app::MutableSettingModel().PinBallSetting = {};
  Enter("x", 10);
  Enter("y", 30);
  Enter("fresh", 7);  // no record yet: created with the win
  app::PinBallVotes.set("大力", 4);
  Settlement();
  EXPECT_EQ(MsgTypes(), (std::vector<std::int64_t>{6, 1, 8, 8}));
  auto results = Overlays(6)[0].as_array();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].at("Oid").as_string(), "y");
  EXPECT_EQ(results[0].at("CurScore").as_int64(), 60);
  EXPECT_EQ(Overlays(1)[0].as_array().size(), 0u);
  EXPECT_EQ(User("fresh").Score, 14);
  EXPECT_EQ(app::PinBallVotes.get("大力").value_or(-1), 0);
  EXPECT_TRUE(Contains(Speech(), "Ny怀孕60猪仔"));
}

TEST_F(PinBallGameTest, ADuplicateWinPaysOnceAndAnEmptyRoundStillClears) {
  Give("d", 0);
  Enter("d", 50);
  Settlement();
  Settlement();
  EXPECT_EQ(User("d").Score, 100);
  EXPECT_EQ(MsgTypes(), (std::vector<std::int64_t>{6, 1, 8, 8, 1, 8, 8}));
}

TEST_F(PinBallGameTest, ALostRoundRefundsTheGuardsOnly) {
  Give("g3", 0);
  Give("g0", 0);
  Enter("g3", 95, 0, 0, 3);
  Enter("g0", 95);
  Enter("norecord", 95, 0, 0, 3);
  GuardSettlement();
  EXPECT_EQ(User("g3").Score, 27);
  EXPECT_EQ(User("g0").Score, 0);
  model::UserInfo u;
  EXPECT_TRUE(db_.GetUser("norecord", u).IsNotFound()) << "a lost round creates nobody";
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(MsgTypes(), (std::vector<std::int64_t>{1, 8, 8}));
}

TEST_F(PinBallGameTest, PointsBeyondTheScaleClearTheGame) {
  // First clear: back to 0; third clear: 40000.
  Give("top", kClearScore - 10);
  Enter("top", 10);
  Settlement();
  EXPECT_EQ(User("top").Score, 0);
  EXPECT_EQ(User("top").BankruptCount, 1);
  EXPECT_EQ(Overlays(kClearedGameMsgType).size(), 1u);
  EXPECT_EQ(rec_.Get(rec_.effects), (std::vector<std::string>{kClearSound}));

  Give("third", kClearScore, 0, 2);
  Enter("third", 1);
  Settlement();
  EXPECT_EQ(User("third").Score, 40000);
  EXPECT_EQ(User("third").BankruptCount, 3);

  // A round score the multiplier would overflow takes the same path and pays nothing.
  Give("huge", 5);
  Enter("huge", kMax / 3);
  Multiplier = 2;
  Settlement();
  EXPECT_EQ(User("huge").Score, 0);
  EXPECT_EQ(User("huge").BankruptCount, 1);
  auto tens = Overlays(kClearedGameMsgType);
  ASSERT_EQ(tens.size(), 3u);
  EXPECT_EQ(tens[2].at("CurScore").as_int64(), 0);
}

TEST_F(PinBallGameTest, AGiftDuringASettlementCountsInTheNextRound) {
  Give("big", kClearScore);  // clears the game: the settlement plays its sound while holding the lock
  Enter("big", 10);
  std::promise<void> inside, go;
  auto goFuture = go.get_future().share();
  onEffect_ = [&] {
    inside.set_value();
    goFuture.wait();
  };
  std::thread settle([] { Settlement(); });
  inside.get_future().wait();
  std::thread gift([] { UpdateQueuingGameplayList2(Gift("late", 2), Reg(10)); });
  std::this_thread::sleep_for(20ms);  // lets the gift reach the lock; its outcome does not depend on it
  go.set_value();
  settle.join();
  gift.join();
  onEffect_ = nullptr;
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Oid, "late");
  EXPECT_EQ(q[0].CurScore, 20);
  EXPECT_EQ(User("late").Score, 0) << "not paid by the round it missed";
}

TEST_F(PinBallGameTest, TheLeverLaunchesByVoteOrStrengthThenFeedsFiveBalls) {
  auto& s = app::MutableSettingModel().PinBallSetting;
  s.CountdownTime = 30;
  app::PinBallVotes.set("大力", 1);
  app::PinBallVotes.set("中力", 3);
  app::PinBallVotes.set("小力", 0);
  LaGan();
  EXPECT_EQ(rec_.Get(rec_.launches), (std::vector<std::int64_t>{80}));
  ASSERT_EQ(Overlays(kStrengthMsgType).size(), 1u);
  EXPECT_EQ(Overlays(kStrengthMsgType)[0].as_string(), "中力");
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  EXPECT_EQ(rec_.balls, 0);
  common::Clock::Advance(kLeverBallsAfter);
  ASSERT_TRUE(WaitUntil([&] { return Overlays(kCountdownMsgType).size() == 1; }));
  EXPECT_EQ(rec_.balls, 5);
  EXPECT_EQ(Overlays(kCountdownMsgType)[0].as_int64(), 30);

  s.LiDuType = 1;
  LiDu = 42;
  LaGan();
  s.LiDuType = 2;
  LaGan();
  EXPECT_EQ(rec_.Get(rec_.launches), (std::vector<std::int64_t>{80, 42}));
  ASSERT_TRUE(common::Clock::AwaitWaiters(2));
  common::Clock::Advance(kLeverBallsAfter);
  ASSERT_TRUE(WaitUntil([&] { return Overlays(kCountdownMsgType).size() == 3; }));
  app::PinBallVotes.set("中力", 0);
}

TEST_F(PinBallGameTest, MultiplierReportsBelowOneAreIgnored) {
  PinBallLink link(1);
  Multiplier = 6;
  link.HandPingJson(R"({"F":1,"T":1,"G":false})");
  link.HandPingJson(R"({"F":1,"T":1,"G":false,"P":-3})");
  EXPECT_EQ(Multiplier.load(), 6);
  link.HandPingJson(R"({"F":1,"T":1,"G":false,"P":3})");
  EXPECT_EQ(Multiplier.load(), 3);
  while (app::Chanwebsokemsg.try_take()) {
  }
}

TEST_F(PinBallGameTest, AFloodOfGiftsFromManyTasksKeepsEveryPoint) {
  constexpr int kTasks = 200, kGiftsPerTask = 10, kViewers = 500;
  std::atomic<int> done{0};
  for (int t = 0; t < kTasks; ++t) {
    ASSERT_TRUE(common::spawn([t, &done] {
      for (int g = 0; g < kGiftsPerTask; ++g) {
        const int viewer = (t * kGiftsPerTask + g) % kViewers;
        UpdateQueuingGameplayList2(Gift("f" + std::to_string(viewer), 1), Reg(3));
      }
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return done.load() == kTasks; }, 120000ms));
  auto q = Queue();
  EXPECT_EQ(q.size(), static_cast<std::size_t>(kViewers));
  std::int64_t total = 0;
  for (auto& e : q) {
    EXPECT_GE(e.CurScore, 0);
    total += e.CurScore;
  }
  EXPECT_EQ(total, 3 * kTasks * kGiftsPerTask);
  EXPECT_EQ(rec_.balls, 10) << "only the first two entrants feed balls";
  // Superseded queue messages may be skipped, but the last one sent shows the final queue.
  auto shown = Overlays(kQueueMsgType);
  ASSERT_FALSE(shown.empty());
  EXPECT_LE(shown.size(), static_cast<std::size_t>(kTasks * kGiftsPerTask));
  std::int64_t shownTotal = 0;
  for (const auto& e : shown.back().as_array()) shownTotal += e.at("CurScore").as_int64();
  EXPECT_EQ(shown.back().as_array().size(), static_cast<std::size_t>(kViewers));
  EXPECT_EQ(shownTotal, total);
  Settlement();
  std::int64_t paid = 0;
  for (int v = 0; v < kViewers; ++v) paid += User("f" + std::to_string(v)).Score;
  EXPECT_EQ(paid, 2 * total);
  EXPECT_TRUE(Queue().empty());
}

// With the overlay queue full, steps hand their messages to the game's overlay outlet and go on:
// the gifts of many tasks all count while the overlays take nothing, and once they take again
// the last list they get is the final queue.
TEST_F(PinBallGameTest, AFullOverlayQueueHoldsUpNoStep) {
  constexpr int kTasks = 20, kGiftsPerTask = 10;
  std::mutex mu;
  std::condition_variable cv;
  bool full = true;  // guarded by mu
  PinBallGameActions a = *PinBallActions();
  a.tryAnnounce = [&](const std::string& json) {
    {
      std::lock_guard lock(mu);
      if (full) return false;
    }
    rec_.Add(rec_.overlay, json);
    return true;
  };
  a.announce = [&](const std::string& json) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !full; });
    }
    rec_.Add(rec_.overlay, json);
  };
  SetPinBallGameActions(a);
  std::atomic<int> done{0};
  for (int t = 0; t < kTasks; ++t) {
    ASSERT_TRUE(common::spawn([t, &done] {
      for (int g = 0; g < kGiftsPerTask; ++g) UpdateQueuingGameplayList2(Gift("o" + std::to_string(t), 1), Reg(3));
      done.fetch_add(1);
    }));
  }
  EXPECT_TRUE(WaitUntil([&] { return done.load() == kTasks; }, 5000ms)) << "steps waited for the overlays";
  EXPECT_TRUE(rec_.Get(rec_.overlay).empty());
  {
    std::lock_guard lock(mu);
    full = false;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitUntil([&] {
    auto shown = Overlays(kQueueMsgType);
    if (shown.empty() || shown.back().as_array().size() != static_cast<std::size_t>(kTasks)) return false;
    std::int64_t total = 0;
    for (const auto& e : shown.back().as_array()) total += e.at("CurScore").as_int64();
    return total == 3 * kTasks * kGiftsPerTask;
  })) << "the overlays never got the final queue";
}

TEST_F(PinBallGameTest, EnglishSpeechThanksAndAnnouncesInEnglish) {
  app::MutableSettingModel().PinBallSetting.YuYinType = 1;
  app::MutableSettingModel().PinBallSetting.IsTeamMultiplier = 1;
  UpdateQueuingGameplayList2(Gift("e", 3), Reg(10, kSureCriticalGift));
  auto speech = Speech();
  ASSERT_EQ(speech.size(), 2u) << "one task speaks the step's texts in order";
  EXPECT_EQ(speech[0], "Thanks玫瑰fromNe,30piggy.并且触发暴击 全体再次感谢NeAnd trigger critical strike . Thank you again,Ne");
  EXPECT_EQ(speech[1], "Ne30Pigs");
}
