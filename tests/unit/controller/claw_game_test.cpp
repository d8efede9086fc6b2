// The claw-machine game in process, on the manual clock and a real leaderboard file: the steering
// frames of "2468" and their timing, commands that must not steer, the queue's insertion order and
// top-ups, the combo count, the registration limits, the turn timer and the head watchdog, a win
// (score from before it on the overlay, isHand kept by the running command), and bad events.
#include "controller/logic/claw_game.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/relay_frames.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace logic;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using overlay_test::WaitUntil;

namespace {

struct Frame {
  SerialFrame bytes;
  common::Clock::time_point at;
};

// What the game did, recorded from its tasks.
struct Recorder {
  std::mutex mu;
  std::vector<Frame> frames;
  std::vector<std::string> speech, overlay, sounds;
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

model::ControlMsgModel Reg(std::string type, std::string key, std::int64_t score, std::int64_t grabs) {
  model::ControlMsgModel r;
  r.Type = std::move(type);
  r.Key = std::move(key);
  r.ExcKey.Score = score;
  r.ExcKey.ExcKeyMaxCount = grabs;
  return r;
}

std::string Event(int type, const std::string& user, const std::string& extra = "", const std::string& platform = "Douyin") {
  return R"({"Platform":")" + platform + R"(","Type":)" + std::to_string(type) + R"(,"Data":{"User":{"Id":")" + user +
         R"(","NickName":"N)" + user + R"(","Avatar":"a.png"})" + (extra.empty() ? "" : "," + extra) + "}}";
}
std::string Comment(const std::string& user, const std::string& text) { return Event(3, user, R"("Content":")" + text + "\""); }
std::string Like(const std::string& user) { return Event(4, user); }
std::string Gift(const std::string& user, const std::string& name, const std::string& more = "", const std::string& platform = "Douyin") {
  return Event(6, user, R"("GiftName":")" + name + "\"" + (more.empty() ? "" : "," + more), platform);
}

SerialFrame Relay(std::int64_t n, bool on) { return ModbusRelayFrame(1, n - 1, on).bytes; }

class ClawGameTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "claw-game-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ASSERT_TRUE(db_.Open(dir_ + "/leaderboard.db").ok());
    common::Clock::SetManual();
    baseline_ = common::pool_stats().running();
    ClawGameActions a;
    a.writeClaw = [this](const SerialFrame& f) { rec_.Add(rec_.frames, Frame{f, common::Clock::now()}); };
    a.speak = [this](const std::string& text) { rec_.Add(rec_.speech, text); };
    a.store = [this] { return &db_; };
    a.announce = [this](const std::string& json) { rec_.Add(rec_.overlay, json); };
    a.effectSound = [this](const std::string& file) { rec_.Add(rec_.sounds, file); };
    SetClawGameActions(a);
    app::MutableSettingModel() = {};
    Configure({Reg("3", "上机", 50, 1), Reg("3", "二十", 20, 1), Reg("3", "五分", 5, 1), Reg("4", "", 20, 2),
               Reg("6", "火箭", 100, 3), Reg("6", "人气票", 30, 1)});
  }
  void TearDown() override {
    // Tasks still asleep on the clock (turn timers) are woken and finish against an empty queue.
    {
      std::lock_guard lock(logic::updateMutex);
      WaWaJiQueuingGameplayList.clear();
      ResetHeadWatchdog();
    }
    for (int i = 0; i < 10 && common::Clock::Waiters() > 0; ++i) common::Clock::Advance(60s);
    Settle();
    isHand.store(false);
    SetClawGameActions(ClawGameActions::Real());
    app::MutableSettingModel() = {};
    common::Clock::set_speed(1);
    fs::remove_all(dir_);
  }
  void Configure(std::vector<model::ControlMsgModel> regs, std::string platform = "Douyin") {
    model::WebSoketLiveDataModel source;
    source.Platform = std::move(platform);
    source.MsgType = 5;
    source.WaWaJiGame.RegistrationMsgs = std::move(regs);
    model::ControlMsgModel steer;
    steer.Type = "3";
    steer.UseType = 1;
    source.WaWaJiGame.ControlMsgs = {steer};
    app::MutableSettingModel().WebSoketLiveDatas = {source};
  }
  // Waits until the tasks the game started have run or sleep on the clock (turn timers).
  void Settle() {
    ASSERT_TRUE(WaitUntil([&] {
      auto s = common::pool_stats();
      return s.running() <= baseline_ + common::Clock::Waiters() && s.backlog == 0;
    }));
  }
  // Moves the clock in `step`s until `done`, looking each time once `sleepers` tasks wait on it
  // again (the woken one has done its step and sleeps anew).
  template <class Done>
  void DriveUntil(Done done, std::size_t sleepers, std::chrono::milliseconds step, int limit = 1000) {
    for (int i = 0; i < limit; ++i) {
      ASSERT_TRUE(common::Clock::AwaitWaiters(sleepers)) << "step " << i;
      if (done()) return;
      common::Clock::Advance(step);
    }
    FAIL() << "not done after " << limit << " steps";
  }
  // The queue now, as (viewer, CurScore, grabs) lines.
  std::vector<std::string> Queue() {
    std::lock_guard lock(logic::updateMutex);
    std::vector<std::string> out;
    for (const auto& e : WaWaJiQueuingGameplayList)
      out.push_back(e.player.Oid + ":" + std::to_string(e.player.CurScore) + ":" + std::to_string(e.player.AvailableCount));
    return out;
  }
  std::vector<std::string> Overlay() { return rec_.Get(rec_.overlay); }
  std::size_t Count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& m : Overlay()) n += m.rfind(prefix, 0) == 0;
    return n;
  }
  // Unique viewer ids: the combo map is process-wide.
  std::string Viewer(const std::string& base) {
    static std::atomic<int> n{0};
    return base + std::to_string(n++);
  }
  model::UserInfo Record(const std::string& id) {
    model::UserInfo u;
    EXPECT_TRUE(db_.GetUser(id, u).ok()) << id;
    return u;
  }

  std::string dir_;
  LeaderboardDB db_;
  Recorder rec_;
  std::size_t baseline_ = 0;
};

using Strings = std::vector<std::string>;

TEST_F(ClawGameTest, SteeringSwitchesEachRelayInTurnThenGrabsAndHandsTheTurnOn) {
  const std::string a = Viewer("a"), b = Viewer("b");
  WaWaLiveMsg(Comment(a, "上机"), 0);
  // The first player's turn starts 2 s after joining the empty queue, with its 30 s timer.
  DriveUntil([&] { return Count(R"({"MsgType":2,)") == 1; }, 1, 2000ms);
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));  // the turn timer
  WaWaLiveMsg(Comment(b, "上机"), 0);
  EXPECT_EQ(Queue(), (Strings{a + ":50:1", b + ":50:1"}));
  const auto start = common::Clock::now();
  WaWaLiveMsg(Comment(a, "2468"), 0);
  DriveUntil([&] { return rec_.Get(rec_.frames).size() == 10; }, 2, 200ms);
  EXPECT_EQ(Queue(), (Strings{a + ":50:0", b + ":50:1"}));

  const std::vector<std::pair<std::int64_t, bool>> expected = {{2, true}, {2, false}, {4, true}, {4, false}, {6, true},
                                                               {6, false}, {8, true}, {8, false}, {5, true}, {5, false}};
  auto frames = rec_.Get(rec_.frames);
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].bytes, Relay(expected[i].first, expected[i].second)) << i;
    EXPECT_EQ(frames[i].at - start, std::chrono::milliseconds(200 * i)) << i;
  }
  EXPECT_EQ(Relay(5, true), (SerialFrame{0x01, 0x06, 0x00, 0x04, 0x00, 0x01, 0x09, 0xcb}));
  EXPECT_EQ(Record(a).Count, 1);

  // 10 s after the grab the player with no grabs left leaves; 1 s later the next turn starts.
  const std::size_t turns = Count(R"({"MsgType":2,)");
  DriveUntil([&] { return Queue() == Strings{b + ":50:1"}; }, 2, 200ms);
  EXPECT_EQ(common::Clock::now() - start, 2000ms + 10s);
  DriveUntil([&] { return Count(R"({"MsgType":2,)") == turns + 1; }, 2, 200ms);
  EXPECT_TRUE(WaitUntil([] { return !isHand.load(); }));
  EXPECT_EQ(rec_.Get(rec_.frames).size(), 10u);
}

TEST_F(ClawGameTest, OnlyTheHeadWithGrabsSteersAndOnlyOneCommandAtATime) {
  for (const char* text : {"2a8", "25", "", "2468 ", "８"}) EXPECT_FALSE(IsSteeringCommand(text)) << text;
  for (const char* text : {"2", "88", "2468"}) EXPECT_TRUE(IsSteeringCommand(text)) << text;

  const std::string a = Viewer("a"), b = Viewer("b"), z = Viewer("z");
  WaWaLiveMsg(Comment(a, "上机"), 0);
  WaWaLiveMsg(Comment(b, "上机"), 0);
  WaWaLiveMsg(Comment(z, "零"), 0);  // not a registration text
  WaWaLiveMsg(Comment(b, "28"), 0);  // not at the head
  WaWaLiveMsg(Comment(a, "2a8"), 0);
  WaWaLiveMsg(Comment(a, "25"), 0);
  Settle();
  EXPECT_TRUE(rec_.Get(rec_.frames).empty());
  EXPECT_EQ(Queue(), (Strings{a + ":50:1", b + ":50:1"}));

  // While one command runs, another is dropped and cannot clear the running one's flag.
  isHand.store(true);
  HandChanOPMsg("28", a);
  EXPECT_TRUE(isHand.load());
  EXPECT_TRUE(rec_.Get(rec_.frames).empty());
  EXPECT_EQ(Queue(), (Strings{a + ":50:1", b + ":50:1"}));
  isHand.store(false);

  // A command whose player left the head meanwhile (the event was checked before) does nothing.
  {
    std::lock_guard lock(logic::updateMutex);
    WaWaJiQueuingGameplayList.pop_front();
  }
  std::atomic<bool> done{false};
  std::thread late([&] {
    HandChanOPMsg("28", a);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 1s)) << "it steers for a viewer who is not at the head";
  while (!done) {  // lets a wrong command run out
    common::Clock::Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  late.join();
  EXPECT_TRUE(rec_.Get(rec_.frames).empty());
  EXPECT_EQ(Queue(), (Strings{b + ":50:1"}));
  EXPECT_FALSE(isHand.load());
}

TEST_F(ClawGameTest, GiftsJumpAheadOfCheaperEntriesButNeverTheHead) {
  const std::string h = Viewer("h"), t = Viewer("t"), g1 = Viewer("g"), g2 = Viewer("g");
  WaWaLiveMsg(Comment(h, "上机"), 0);
  WaWaLiveMsg(Comment(t, "二十"), 0);
  WaWaLiveMsg(Gift(g1, "火箭", R"("GiftCount":1)"), 0);
  WaWaLiveMsg(Gift(g2, "火箭", R"("GiftCount":1)"), 0);
  EXPECT_EQ(Queue(), (Strings{h + ":50:1", g1 + ":100:1", g2 + ":100:1", t + ":20:1"}));
  const auto sent = Overlay();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().rfind(R"({"MsgType":1,"Datas":[{"Nickname":"N)" + h + R"(","Avatar":"a.png","Oid":")" + h + "\"", 0), 0u)
      << sent.back();
  EXPECT_EQ(Record(g1).Name, "N" + g1);
  Settle();
  const auto speech = rec_.Get(rec_.speech);
  EXPECT_NE(std::find(speech.begin(), speech.end(), "感谢N" + g1 + "送的火箭，本局抓中获得100战绩"), speech.end());
  EXPECT_NE(std::find(speech.begin(), speech.end(), "恭喜N" + h + "获得抓娃娃机会，本局抓中获得50战绩"), speech.end());
}

// An overlay queue that has no room holds up only the tasks sending queue lists: the queue (and
// with it the steering and the timers) stays free, and once room comes the latest list goes out.
TEST_F(ClawGameTest, AFullOverlayQueueHoldsUpOnlyTheSendersOfQueueLists) {
  std::mutex mu;
  std::condition_variable cv;
  bool full = true;  // guarded by mu
  ClawGameActions a = *ClawActions();
  a.announce = [&](const std::string& json) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !full; });
    rec_.Add(rec_.overlay, json);
  };
  SetClawGameActions(a);
  const std::string first = Viewer("f"), second = Viewer("s");
  std::thread joinFirst([&] { WaWaLiveMsg(Comment(first, "上机"), 0); });
  std::thread joinSecond([&] { WaWaLiveMsg(Comment(second, "五分"), 0); });
  // Both joined, and the game lock is free (tried, not waited for: a held lock fails the test).
  EXPECT_TRUE(WaitUntil([&] {
    std::unique_lock lock(logic::updateMutex, std::try_to_lock);
    return lock.owns_lock() && WaWaJiQueuingGameplayList.size() == 2;
  }, 2s)) << "the game lock is held while the overlays have no room";
  {
    std::lock_guard lock(mu);
    full = false;
  }
  cv.notify_all();
  joinFirst.join();
  joinSecond.join();
  // The list last sent is the whole queue; an older one never follows it.
  const auto lists = Overlay();
  ASSERT_FALSE(lists.empty());
  EXPECT_NE(lists.back().find(first), std::string::npos) << lists.back();
  EXPECT_NE(lists.back().find(second), std::string::npos) << lists.back();
}

TEST_F(ClawGameTest, RepeatedRegistrationsTopUpOnlyEntriesWorthMoreThanTen) {
  const std::string cheap = Viewer("c"), dear = Viewer("d");
  Configure({Reg("4", "", 5, 2)});
  WaWaLiveMsg(Like(cheap), 0);
  Configure({Reg("4", "", 20, 2)});
  WaWaLiveMsg(Like(dear), 0);
  const std::size_t sent = Overlay().size();
  Configure({Reg("4", "", 5, 2)});
  WaWaLiveMsg(Like(cheap), 0);
  EXPECT_EQ(Overlay().size(), sent) << "an entry worth 5 is not topped up, and nothing is sent";
  Configure({Reg("4", "", 20, 2)});
  WaWaLiveMsg(Like(dear), 0);
  EXPECT_EQ(Queue(), (Strings{cheap + ":5:2", dear + ":20:4"}));

  // A combo 1, 2, 3 of a gift counts 1, 1, 1; ComboCount wins over GiftCount; absurd counts
  // saturate and negative ones add nothing.
  const std::string g = Viewer("g");
  Configure({Reg("6", "火箭", 100, 1)});
  for (int n : {1, 2, 3}) WaWaLiveMsg(Gift(g, "火箭", R"("GiftCount":)" + std::to_string(n)), 0);
  EXPECT_EQ(Queue(), (Strings{cheap + ":5:2", g + ":100:3", dear + ":20:4"})) << "a gift jumps the cheaper entries";
  WaWaLiveMsg(Gift(g, "火箭", R"("GiftCount":1,"ComboCount":4)"), 0);
  EXPECT_EQ(Queue()[1], g + ":100:7");
  WaWaLiveMsg(Gift(g, "火箭", R"("GiftCount":-9,"ComboCount":-5)"), 0);
  EXPECT_EQ(Queue()[1], g + ":100:7");
  WaWaLiveMsg(Gift(g, "火箭", R"("ComboCount":9223372036854775807)"), 0);
  WaWaLiveMsg(Gift(g, "火箭", R"("ComboCount":9223372036854775807)"), 0);
  EXPECT_EQ(Queue()[1], g + ":100:" + std::to_string(std::numeric_limits<std::int64_t>::max()));
  // A gift still running its repeat (RepeatEnd 1) registers nothing.
  const std::string r = Viewer("r");
  WaWaLiveMsg(Gift(r, "火箭", R"("GiftCount":1,"RepeatEnd":1)"), 0);
  EXPECT_EQ(Queue().size(), 3u);
}

TEST_F(ClawGameTest, LikesJoinWhileFifteenWaitAndTicketsWhileFive) {
  Configure({Reg("4", "", 1, 1)});
  std::vector<std::string> likers;
  for (int i = 0; i < 17; ++i) {
    likers.push_back(Viewer("l"));
    WaWaLiveMsg(Like(likers.back()), 0);
  }
  EXPECT_EQ(Queue().size(), 16u) << "the 16th joins with 15 waiting, the 17th not with 16";

  {
    std::lock_guard lock(logic::updateMutex);
    WaWaJiQueuingGameplayList.resize(6);
  }
  Configure({Reg("6", "人气票", 30, 1), Reg("3", "我要娃娃", 1, 1)}, "Kwai");
  WaWaLiveMsg(Gift(Viewer("k"), "人气票", R"("GiftCount":1)", "Kwai"), 0);
  WaWaLiveMsg(Event(3, Viewer("w"), R"("Content":"我要娃娃")", "Kwai"), 0);
  EXPECT_EQ(Queue().size(), 6u);
  {
    std::lock_guard lock(logic::updateMutex);
    WaWaJiQueuingGameplayList.resize(5);
  }
  WaWaLiveMsg(Gift(Viewer("k"), "人气票", R"("GiftCount":1)", "Kwai"), 0);
  EXPECT_EQ(Queue().size(), 6u);
  // The source's platform must match the event's.
  WaWaLiveMsg(Gift(Viewer("k"), "人气票", R"("GiftCount":1)", "Douyin"), 0);
  EXPECT_EQ(Queue().size(), 6u);
}

TEST_F(ClawGameTest, AWinAddsThePointsAndShowsTheStandingFromBeforeIt) {
  const std::string a = Viewer("a"), b = Viewer("b");
  WaWaLiveMsg(Comment(a, "上机"), 0);
  WaWaLiveMsg(Comment(b, "上机"), 0);
  ASSERT_TRUE(db_.IncrementUserScore(a, 7).ok());
  {
    std::lock_guard lock(logic::updateMutex);
    WaWaJiQueuingGameplayList.front().player.Score = 7;
    WaWaJiQueuingGameplayList.front().player.AvailableCount = 0;  // the grab that won was the last
  }
  isHand.store(true);  // a steering command is in its grab cycle
  std::thread win(WinWaWaJiScore);
  ASSERT_TRUE(WaitUntil([&] { return Count(R"({"MsgType":3,)") == 1; }));
  ASSERT_TRUE(common::Clock::AwaitWaiters(2));  // the win's pause and the first turn's
  common::Clock::Advance(1s);
  win.join();
  EXPECT_TRUE(isHand.load()) << "only the running command clears it";
  isHand.store(false);

  const model::UserInfo u = Record(a);
  EXPECT_EQ(u.Score, 57);
  EXPECT_EQ(u.BankruptCount, 1);
  std::string won;
  for (const auto& m : Overlay())
    if (m.rfind(R"({"MsgType":3,)", 0) == 0) won = m;
  EXPECT_NE(won.find(R"("Oid":")" + a + R"(","Score":7,)"), std::string::npos) << won;
  EXPECT_NE(won.find(R"("BankruptCount":0})"), std::string::npos) << won;
  EXPECT_EQ(Queue(), (Strings{b + ":50:1"}));
  EXPECT_EQ(Overlay().back().rfind(R"({"MsgType":1,"Datas":[{"Nickname":"N)" + b, 0), 0u) << Overlay().back();
  Settle();
  EXPECT_EQ(rec_.Get(rec_.sounds), Strings{kClawWinSound});
  const auto speech = rec_.Get(rec_.speech);
  EXPECT_NE(std::find(speech.begin(), speech.end(), "N" + a + "50战绩"), speech.end());

  // No queue, or a head without a record: nothing changes.
  {
    std::lock_guard lock(logic::updateMutex);
    WaWaJiQueuingGameplayList.clear();
  }
  WinWaWaJiScore();
  EXPECT_EQ(Record(a).Score, 57);
}

TEST_F(ClawGameTest, TheTurnTimerAndTheWatchdogRemoveAHeadThatStays) {
  const std::string a = Viewer("a"), b = Viewer("b"), c = Viewer("c");
  WaWaLiveMsg(Comment(a, "上机"), 0);
  WaWaLiveMsg(Comment(b, "上机"), 0);
  WaWaLiveMsg(Comment(c, "上机"), 0);
  DriveUntil([&] { return Count(R"({"MsgType":2,)") == 1; }, 1, 2000ms);
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(29s);
  EXPECT_EQ(Queue().size(), 3u);
  common::Clock::Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return Queue().size() == 2; }));
  EXPECT_EQ(Queue().front(), b + ":50:1");
  // The next turn is announced 1 s later, without a timer of its own.
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(1s);
  EXPECT_TRUE(WaitUntil([&] { return Count(R"({"MsgType":2,)") == 2; }));
  Settle();
  EXPECT_EQ(common::Clock::Waiters(), 0u);

  // The watchdog removes a head it has seen for 60 looks in a row.
  for (int look = 0; look < 60; ++look) HeadWatchdogTick();
  EXPECT_EQ(Queue().front(), b + ":50:1");
  HeadWatchdogTick();
  EXPECT_EQ(Queue(), (Strings{c + ":50:1"}));
  for (int look = 0; look < 59; ++look) HeadWatchdogTick();
  EXPECT_EQ(Queue().size(), 1u) << "the next head gets a full minute";
  HeadWatchdogTick();
  EXPECT_TRUE(Queue().empty());
}

TEST_F(ClawGameTest, BadEventsNeitherCrashNorRegisterWithoutAViewer) {
  const std::string huge(1 << 20, 'x');
  const std::string h = Viewer("h");
  for (const std::string& bytes :
       {std::string("not json"), std::string(R"({"Platform":"Douyin","Type":"3","Data":[]})"),
        std::string(R"({"Platform":"Douyin","Type":4,"Data":{}})"), std::string(R"({"Platform":"Douyin","Type":12,"Data":{}})"),
        Like(huge), Comment(h, huge), Comment(huge, "2468"), Gift("", "火箭", R"("GiftCount":5)"),
        Gift(h, "未知", R"("GiftCount":-5,"GiftPrice":-9223372036854775807)"),
        R"({"Platform":"Douyin","Type":3,"Data":{"Content":"上机","User":{"Id":")" + h + R"(","NickName":")" + huge + R"("}}})"}) {
    WaWaLiveMsg(bytes, 0);
    WaWaLiveMsg(bytes, 7);   // a source index the configuration lacks
    WaWaLiveMsg(bytes, -1);
  }
  Settle();
  ASSERT_EQ(Queue().size(), 1u);
  std::lock_guard lock(logic::updateMutex);
  EXPECT_EQ(WaWaJiQueuingGameplayList.front().player.Nickname.size(), kClawMaxText);
  EXPECT_EQ(ClippedText("一二三", 4), "一") << "never cut inside a character";
}

TEST_F(ClawGameTest, ARegistrationWithoutAUsableRecordStillJoins) {
  // A store that cannot take the viewer's id (too long for its index) leaves the points out.
  const std::string id(600, 'v');
  WaWaLiveMsg(Comment(id, "上机"), 0);
  ASSERT_EQ(Queue().size(), 1u);
  model::UserInfo u;
  EXPECT_FALSE(db_.GetUser(id, u).ok());
}

}  // namespace
