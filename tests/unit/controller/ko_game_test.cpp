// The KO game in process, on the manual clock and a real leaderboard file: cooling per viewer and
// per key (and the window a non-matching comment starts), gift groups with paced repeats, the
// Kwai ticket rule, RepeatEnd, the delayed gift follow-up, the keys of editor-written
// registrations, the announcements of both entry points, the gift log and combo counts, the top
// list, and bad events that must neither crash nor make points negative.
#include "controller/logic/ko_game.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/Log.h"
#include "controller/logic/ko_follow_up.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/live_sources.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace logic;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using overlay_test::WaitUntil;

namespace {

// What the game did, recorded from its tasks.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> keys, speech, overlay;
  void Add(std::vector<std::string>& to, const std::string& s) {
    std::lock_guard lock(mu);
    to.push_back(s);
  }
  std::vector<std::string> Get(const std::vector<std::string>& from) {
    std::lock_guard lock(mu);
    return from;
  }
};

model::ControlMsgModel Reg(std::string type, std::string key, std::int64_t score, std::string excKey,
                           std::int64_t time = 0, std::int64_t maxCount = 0) {
  model::ControlMsgModel r;
  r.Type = std::move(type);
  r.Key = std::move(key);
  r.Time = time;
  r.ExcKey.Score = score;
  r.ExcKey.ExcKey = std::move(excKey);
  r.ExcKey.ExcKeyMaxCount = maxCount;
  return r;
}

std::string Event(int type, const std::string& user, const std::string& extra = "", const std::string& platform = "Douyin") {
  return R"({"Platform":")" + platform + R"(","Type":)" + std::to_string(type) + R"(,"Data":{"User":{"Id":")" + user +
         R"(","NickName":"N)" + user + R"(","Avatar":"a.png"})" + (extra.empty() ? "" : "," + extra) + "}}";
}
std::string Comment(const std::string& user, const std::string& text) { return Event(3, user, R"("Content":")" + text + "\""); }
std::string Gift(const std::string& user, const std::string& name, const std::string& more = "",
                 const std::string& platform = "Douyin") {
  return Event(6, user, R"("GiftName":")" + name + "\"" + (more.empty() ? "" : "," + more), platform);
}

class KOGameTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ko-game-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ASSERT_TRUE(db_.Open(dir_ + "/leaderboard.db").ok());
    common::Clock::SetManual();
    FollowUps();  // its task is a baseline of the pool, not the test's work
    baseline_ = common::pool_stats().running();
    KOGameActions a;
    a.execute = [this](const std::string& key, std::int64_t) { rec_.Add(rec_.keys, key); };
    a.speak = [this](const std::string& text) { rec_.Add(rec_.speech, text); };
    a.store = [this] { return &db_; };
    a.announce = [this](const std::string& json) { rec_.Add(rec_.overlay, json); };
    SetKOGameActions(a);
    app::MutableSettingModel() = {};
  }
  void TearDown() override {
    Settle();
    SetKOGameActions(KOGameActions::Real());
    app::MutableSettingModel() = {};
    common::Clock::set_speed(1);
    fs::remove_all(dir_);
  }
  // One listed source of platform Douyin with these registrations.
  void Configure(std::vector<model::ControlMsgModel> regs, std::string platform = "Douyin") {
    model::WebSoketLiveDataModel source;
    source.Platform = std::move(platform);
    source.MsgType = 7;
    source.KOGame.RegistrationMsgs = std::move(regs);
    app::MutableSettingModel().WebSoketLiveDatas = {source};
  }
  // Waits until the tasks the game started have run.
  void Settle() {
    ASSERT_TRUE(WaitUntil([&] {
      auto s = common::pool_stats();
      return s.running() <= baseline_ && s.backlog == 0;
    }));
  }
  // The keys executed so far, sorted: each execution is a task of its own, so they may overlap.
  std::vector<std::string> Keys() {
    Settle();
    auto keys = rec_.Get(rec_.keys);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  std::int64_t Score(const std::string& user) {
    model::UserInfo u;
    return db_.GetUser(user, u).ok() ? u.Score : -1;
  }
  // Unique viewer ids: the game's maps are process-wide.
  std::string Viewer(const std::string& base) {
    static std::atomic<int> n{0};
    return base + std::to_string(n++);
  }

  std::string dir_;
  LeaderboardDB db_;
  Recorder rec_;
  std::size_t baseline_ = 0;
};

using Strings = std::vector<std::string>;

TEST_F(KOGameTest, CoolingPerViewerAwardsOncePerWindow) {
  Configure({Reg("3", "666", 5, "K", 10)});
  const std::string u = Viewer("u");
  KOLiveMsg(Comment(u, "666"), 0);
  KOLiveMsg(Comment(u, "666"), 0);
  EXPECT_EQ(Score(u), 5);
  common::Clock::Advance(11s);
  KOLiveMsg(Comment(u, "666"), 0);
  EXPECT_EQ(Score(u), 10);
  EXPECT_EQ(Keys(), (Strings{"K", "K"}));
  // Another viewer has a window of their own.
  const std::string v = Viewer("v");
  KOLiveMsg(Comment(v, "666"), 0);
  EXPECT_EQ(Score(v), 5);
}

TEST_F(KOGameTest, ANonMatchingCommentStartsTheWindow) {
  Configure({Reg("3", "666", 5, "K", 10)});
  const std::string u = Viewer("u");
  KOLiveMsg(Comment(u, "hello"), 0);
  common::Clock::Advance(5s);
  KOLiveMsg(Comment(u, "666"), 0);
  EXPECT_EQ(Score(u), 0);
  EXPECT_TRUE(Keys().empty());
}

TEST_F(KOGameTest, CoolingModesOfTheSingleSource) {
  struct Case {
    std::int64_t msgTimeType;
    std::int64_t first, second;  // points of two viewers sending 666 one second apart
  } cases[] = {{0, 5, 5}, {1, 5, 0}, {2, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msgTimeType);
    Configure({Reg("3", "666" + std::to_string(c.msgTimeType), 5, "K", 10)});
    app::MutableSettingModel().MsgTimeType = c.msgTimeType;
    const std::string a = Viewer("a"), b = Viewer("b");
    KOLiveMsgs(Comment(a, "666" + std::to_string(c.msgTimeType)));
    common::Clock::Advance(1s);
    KOLiveMsgs(Comment(b, "666" + std::to_string(c.msgTimeType)));
    EXPECT_EQ(Score(a), c.first);
    EXPECT_EQ(Score(b), c.second);
  }
}

TEST_F(KOGameTest, GiftGroupsRunTheKeyListPacedAndAwardOnce) {
  auto r = Reg("6", "火箭", 7, "A", 0, 2);
  r.ExcKey.ExcKeys = {"B", ""};
  Configure({r});
  const std::string u = Viewer("u");
  std::thread event([&] { KOLiveMsgs(Gift(u, "火箭", R"("GroupCount":3,"GiftCount":1)")); });
  for (int run = 1; run <= 6; ++run) {
    ASSERT_TRUE(common::Clock::AwaitWaiters(1));
    EXPECT_EQ(Keys().size(), 2u * (run - 1)) << "each run waits its 50 ms first";
    common::Clock::Advance(50ms);
  }
  event.join();
  EXPECT_EQ(Keys(), (Strings{"A", "A", "A", "A", "A", "A", "B", "B", "B", "B", "B", "B"}));
  EXPECT_EQ(Score(u), 7);
}

TEST_F(KOGameTest, GiftGroupsWithoutRepeatsRunAtOnceOncePerGroup) {
  Configure({Reg("6", "玫瑰", 2, "R")});
  const struct {
    const char* more;
    std::size_t runs;
  } cases[] = {{R"("GroupCount":0)", 1}, {R"("GroupCount":4)", 4}, {R"("GroupCount":-3)", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more);
    rec_.keys.clear();
    KOLiveMsg(Gift(Viewer("u"), "玫瑰", c.more), 0);
    EXPECT_EQ(Keys().size(), c.runs);
  }
}

TEST_F(KOGameTest, RepeatEndAndTheKwaiTicket) {
  // A gift still repeating (RepeatEnd 1) earns nothing by its name.
  Configure({Reg("6", "玫瑰", 3, "R")});
  const std::string u = Viewer("u");
  KOLiveMsg(Gift(u, "玫瑰", R"("RepeatEnd":1)"), 0);
  EXPECT_EQ(Score(u), 0);
  EXPECT_TRUE(Keys().empty());

  // On Kwai the ticket is awarded by every gift registration, and twice by one named after it.
  Configure({Reg("6", "玫瑰", 3, "R"), Reg("6", "人气票", 10, "T")}, "Kwai");
  const std::string k = Viewer("k");
  KOLiveMsg(Gift(k, "人气票", R"("RepeatEnd":1)", "Kwai"), 0);
  EXPECT_EQ(Score(k), 13) << "RepeatEnd does not stop the ticket rule";
  KOLiveMsg(Gift(k, "人气票", "", "Kwai"), 0);
  EXPECT_EQ(Score(k), 13 + 23);
  // An event of another platform than the source's matches nothing.
  KOLiveMsg(Gift(k, "人气票", "", "Douyin"), 0);
  EXPECT_EQ(Score(k), 36);
}

TEST_F(KOGameTest, GiftFollowUpRunsTheKeysAgainAfterItsTime) {
  auto r = Reg("6", "火箭", 1, "A");
  r.ExcKey.ExcKeys = {"B"};
  r.ExcKey.AfterExcKey = {"X", 3};
  Configure({r});
  KOLiveMsgs(Gift(Viewer("u"), "火箭", R"("GroupCount":2)"));
  EXPECT_EQ(Keys(), (Strings{"A", "A", "B", "B"}));
  common::Clock::Advance(2s);
  EXPECT_EQ(Keys().size(), 4u);
  common::Clock::Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return FollowUps().Pending() == 0; }));
  EXPECT_EQ(Keys(), (Strings{"A", "A", "A", "A", "B", "B", "B", "B"})) << "the follow-up runs the keys, not X";
  // The listed source's entry point has no follow-up.
  rec_.keys.clear();
  KOLiveMsg(Gift(Viewer("u"), "火箭"), 0);
  common::Clock::Advance(5s);
  EXPECT_EQ(Keys(), (Strings{"A", "B"}));
  EXPECT_EQ(FollowUps().Pending(), 0u);
}

TEST_F(KOGameTest, EditorWrittenRegistrationsRunTheirKeyList) {
  auto r = Reg("4", "", 1, "");
  r.ExcKey.ExcKeys = {"K1", "", "K2"};
  Configure({r});
  KOLiveMsg(Event(4, Viewer("u")), 0);
  EXPECT_EQ(Keys(), (Strings{"K1", "K2"}));
}

TEST_F(KOGameTest, AnnouncementsOfBothEntryPoints) {
  model::SpeakSettingModel levels;
  levels.WelcomeSpeakSetting.Level = -1;
  levels.LikeSpeakSetting.Level = 5;
  levels.CommentSpeakSetting.Level = 3;
  levels.GiftSpeakSetting.Level = 10;
  auto msg = [](int type, std::int64_t badge) {
    model::LiveMsgModel m;
    EXPECT_TRUE(common::DecodeJson(Gift("小安", "玫瑰", R"("Content":"你好")"), m).ok());
    m.Data.User.NickName = "小安";
    m.Type = type;
    if (badge >= 0) m.Data.User.Badges = {{"团", badge}};
    return m;
  };
  const struct {
    int type;
    std::int64_t badge;  // -1: no badge
    const char* one;     // KOLiveMsg; "" = silent
    const char* all;     // KOLiveMsgs
  } cases[] = {
      {2, -1, "", "小安来了"},        {2, 0, "小安来了", "小安来了"},
      {4, -1, "", "小安点赞了"},      {4, 4, "", ""},
      {4, 5, "小安点赞了", "小安点赞了"}, {5, -1, "", "小安关注了"},
      {5, 9, "", "小安关注了"},       {3, 2, "", ""},
      {3, 3, "小安说你好", "小安说你好"}, {6, 9, "", "小安感谢送的玫瑰"},
      {6, -1, "", "小安感谢送的玫瑰"}, {7, -1, "", "感谢小安分享直播间"},
      {12, 50, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " badge " + std::to_string(c.badge));
    EXPECT_EQ(KOAnnouncement(msg(c.type, c.badge), false, levels).value_or(""), c.one);
    EXPECT_EQ(KOAnnouncement(msg(c.type, c.badge), true, levels).value_or(""), c.all);
  }
  // With welcomes on, KOLiveMsg greets a viewer without badge too.
  levels.WelcomeSpeakSetting.Level = 0;
  EXPECT_EQ(KOAnnouncement(msg(2, -1), false, levels).value_or(""), "小安来了");
  EXPECT_EQ(KOAnnouncement(msg(6, -1), false, levels).value_or(""), "小安感谢送的玫瑰");
}

TEST_F(KOGameTest, EveryEventSpeaksAndMakesTheViewersRecord) {
  Configure({});
  const std::string u = Viewer("u");
  KOLiveMsgs(Event(2, u));
  ASSERT_TRUE(WaitUntil([&] { return rec_.Get(rec_.speech).size() == 1; }));
  EXPECT_EQ(rec_.Get(rec_.speech)[0], "N" + u + "来了");
  model::UserInfo info;
  ASSERT_TRUE(db_.GetUser(u, info).ok());
  EXPECT_EQ(info.Name, "N" + u);
  EXPECT_EQ(info.Avatar, "a.png");
}

TEST_F(KOGameTest, GiftsAreLoggedAndTheirComboCounted) {
  std::string tmpl = (fs::temp_directory_path() / "ko-log-XXXXXX").string();
  const std::string logDir = mkdtemp(tmpl.data());
  auto* logger = new RotatingLogger(NewLogFactory({logDir, "app", 30s, 50, false}).CreateLogger());
  app::Logger = logger;
  Configure({});
  const std::string u = Viewer("u");
  for (int count = 1; count <= 3; ++count) KOLiveMsg(Gift(u, "心", R"("GiftCount":)" + std::to_string(count)), 0);
  KOLiveMsg(Comment(u, "不记"), 0);
  app::Logger = nullptr;
  const std::string file = logDir + "/" + logger->CurrentFileName();
  delete logger;
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[INFO] " + Gift(u, "心", R"("GiftCount":3)")), std::string::npos) << text;
  EXPECT_EQ(text.find("不记"), std::string::npos);
  EXPECT_EQ(mapLiftCount.get(JoinedMapKey(u, "心")), 3) << "the game keeps the combo's last count";
  // So the next message of the running combo adds one gift.
  EXPECT_EQ(CorrectGiftCount(u, "心", 4), 1);
  fs::remove_all(logDir);
}

TEST_F(KOGameTest, BadEventsNeitherCrashNorMakeNegativePoints) {
  auto neg = Reg("3", "x", -50, "K");
  Configure({neg, Reg("6", "玫瑰", 4, "G"), Reg("4", "", 9'000'000'000'000'000'000, "L")});
  const std::string huge(2 << 20, 'n');
  const std::string u = Viewer("u");
  KOLiveMsg(Comment(u, "x"), 0);  // makes the record, awards -50 -> stays 0
  const Strings events = {
      "", "not json", "[]", "{\"Type\":\"6\"}", R"({"Type":12,"Data":{"User":{"Id":"z"}}})",
      Event(6, "", R"("GiftName":"玫瑰","GiftCount":-5,"GroupCount":-1)"),
      Event(6, u, R"("GiftName":"未知","GiftCount":-9223372036854775807,"GiftPrice":-1)"),
      Event(6, u, R"("GiftName":"玫瑰","GiftCount":9223372036854775807,"GroupCount":9223372036854775807)"),
      Event(3, huge, R"("Content":")" + huge + "\""),
      Event(4, u), Event(4, u),  // 2 x 9e18 points: saturates instead of wrapping
      Event(99, u), Event(6, u, R"("User":null)"),
  };
  for (const auto& e : events) KOLiveMsg(e, 0);
  KOLiveMsg(Comment(u, "x"), 7);  // a source index that does not exist
  KOLiveMsg(Comment(u, "x"), -1);
  Settle();
  EXPECT_EQ(Score(u), std::numeric_limits<std::int64_t>::max());
  // The absurd group count was cut: kMaxKeyRunsPerEvent runs of G, not 2^63.
  std::size_t g = 0;
  for (const auto& k : Keys()) g += k == "G";
  EXPECT_EQ(g, static_cast<std::size_t>(kMaxKeyRunsPerEvent) + 1);
  model::UserInfo none;
  EXPECT_FALSE(db_.GetUser("z", none).ok());
}

// Through the live routing the read task does not wait for the commit, but the keys still start
// only once the viewer's record and points are on disk; events of unknown ids and without a store
// still run their keys.
TEST_F(KOGameTest, RoutedEventsRunTheirKeysOnlyOnceThePointsAreOnDisk) {
  Configure({Reg("6", "玫瑰", 3, "R"), Reg("4", "", 1, "L")});
  InstallKOGame();
  const LiveHandler routed = FindLiveHandler(LiveHandlerKind::KOLiveMsg);
  ASSERT_TRUE(routed);
  const std::string u = Viewer("u");
  std::mutex mu;
  std::vector<std::pair<std::string, std::int64_t>> seen;  // key, the viewer's points when it ran
  KOGameActions a;
  a.execute = [&](const std::string& key, std::int64_t) {
    const std::int64_t points = Score(u);
    std::lock_guard lock(mu);
    seen.emplace_back(key, points);
  };
  a.speak = [](const std::string&) {};
  a.store = [this] { return &db_; };
  SetKOGameActions(a);
  routed(Gift(u, "玫瑰", R"("GroupCount":2)"), 0);
  routed(Event(4, u), 0);
  Settle();
  {
    std::lock_guard lock(mu);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "L");
    EXPECT_GE(seen[0].second, 1) << "the like's point was on disk before its key ran";
    EXPECT_GE(seen[1].second, 3) << "the gift's points were on disk before its keys ran";
    EXPECT_GE(seen[2].second, 3);
    seen.clear();
  }
  EXPECT_EQ(Score(u), 4);
  routed(Event(4, ""), 0);  // no usable viewer id: no points, the key still runs
  a.store = [] { return nullptr; };
  SetKOGameActions(a);
  routed(Event(4, Viewer("w")), 0);  // no store at all
  Settle();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(KOGameTest, TopListOfAHundredWithRanks) {
  for (int i = 0; i < 120; ++i) {
    model::UserInfo u;
    u.Name = "v" + std::to_string(i);
    u.Score = i;
    ASSERT_TRUE(db_.CreateUserIfAbsent("id" + std::to_string(i), u).ok());
  }
  SendKOData();
  auto sent = rec_.Get(rec_.overlay);
  ASSERT_EQ(sent.size(), 1u);
  model::PointsGameWebData env;
  ASSERT_TRUE(common::DecodeJson(sent[0], env).ok());
  EXPECT_EQ(env.MsgType, 0);
  std::vector<model::UserInfo> list;
  ASSERT_TRUE(common::DecodeJsonValue(env.Datas, list).ok());
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0].Name, "v119");
  EXPECT_EQ(list[0].Rank, 1);
  EXPECT_EQ(list[99].Rank, 100);
  EXPECT_NE(sent[0].find(R"("rank":1)"), std::string::npos);
  // Without a store there is nothing to send.
  KOGameActions none;
  none.store = [] { return nullptr; };
  none.announce = [this](const std::string& json) { rec_.Add(rec_.overlay, json); };
  SetKOGameActions(none);
  SendKOData();
  EXPECT_EQ(rec_.Get(rec_.overlay).size(), 1u);
}

// Last in the file: the top-list task it starts stays for the rest of the process.
TEST_F(KOGameTest, ZzLoadKOSendsTheTopListAfterFiveSecondsThenEvery125) {
  auto topListTasks = [] {
    std::size_t n = 0;
    for (const auto& t : common::long_lived_tasks()) n += t.name == "KO top list";
    return n;
  };
  app::MutableSettingModel().DeviceType = 1;
  LoadKO();
  EXPECT_EQ(topListTasks(), 0u) << "other rigs start no top-list task";
  app::MutableSettingModel().DeviceType = 2;
  LoadKO();
  ++baseline_;  // the top-list task keeps its thread
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(4s);
  EXPECT_TRUE(rec_.Get(rec_.overlay).empty());
  common::Clock::Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Get(rec_.overlay).size() == 1; }));
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(120s);
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(4s);
  EXPECT_EQ(rec_.Get(rec_.overlay).size(), 1u);
  common::Clock::Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Get(rec_.overlay).size() == 2; }));
  EXPECT_EQ(rec_.Get(rec_.overlay)[1], R"({"MsgType":0,"Datas":[]})");
}

}  // namespace
