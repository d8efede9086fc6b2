// The pinball game's live intake in process on a real leaderboard file: which comments are read
// aloud, combo counts reaching the queue as increments, RepeatEnd, the like refusal, the platform
// rule, skill matching into the hook, the alternative form (priced gifts counted once), the
// handlers installed in the routing, and garbage that must change nothing.
#include "controller/logic/pinball_game_intake.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/live_sources.h"
#include "controller/logic/pinball_game_queue.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace logic;
namespace fs = std::filesystem;
using overlay_test::WaitUntil;

namespace {

model::ControlMsgModel Reg(std::string type, std::string key, std::int64_t score, std::int64_t useType = 0) {
  model::ControlMsgModel r;
  r.Type = std::move(type);
  r.Key = std::move(key);
  r.ExcKey.Score = score;
  r.UseType = useType;
  return r;
}

std::string Event(int type, const std::string& user, const std::string& extra, const std::string& platform = "Douyin") {
  return R"({"Platform":")" + platform + R"(","Type":)" + std::to_string(type) + R"(,"Data":{"User":{"Id":")" + user +
         R"(","NickName":"N)" + user + R"(","Avatar":"a.png"},)" + extra + "}}";
}
std::string Gift(const std::string& user, std::int64_t count, std::int64_t repeatEnd = 0, const std::string& avatar = "") {
  std::string e = Event(6, user, R"("GiftName":"玫瑰","GiftCount":)" + std::to_string(count) +
                                     R"(,"RepeatEnd":)" + std::to_string(repeatEnd));
  if (!avatar.empty()) e.replace(e.find("a.png"), 5, avatar);
  return e;
}
std::string Comment(const std::string& user, const std::string& text, const std::string& platform = "Douyin") {
  return Event(3, user, R"("Content":")" + text + "\"", platform);
}
std::string Like(const std::string& user) { return Event(4, user, R"("LikeCount":1)"); }

class PinBallIntakeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pinball-intake-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ASSERT_TRUE(db_.Open(dir_ + "/leaderboard.db").ok());
    common::Clock::SetManual();
    baseline_ = common::pool_stats().running();
    PinBallGameActions a;
    a.speak = [this](const std::string& t) { Add(speech_, t); };
    a.announce = [](const std::string&) {};
    a.addBalls = [](std::int64_t) {};
    a.effectSound = [](const std::string&) { return true; };
    a.launch = [](std::int64_t) {};
    a.store = [this] { return &db_; };
    SetPinBallGameActions(a);
    SetPinBallSkillHook([this](const PinBallSkillRequest& r) {
      Add(skills_, std::to_string(static_cast<int>(r.trigger)) + ":" + std::to_string(r.useType) + ":" + r.text);
    });
    model::WebSoketLiveDataModel source;
    source.Platform = "Douyin";
    source.MsgType = 4;
    source.PinBallGame.RegistrationMsgs = {Reg("6", "玫瑰", 10), Reg("4", "", 1), Reg("3", "", 0)};
    source.PinBallGame.ControlMsgs = {Reg("3", "用卡", 0, 1), Reg("3", "力度", 0, 17), Reg("6", "玫瑰", 0, 6)};
    app::MutableSettingModel() = {};
    app::MutableSettingModel().WebSoketLiveDatas = {source};
    std::lock_guard lock(updateMutex);
    QueuingGameplayList.clear();
  }
  void TearDown() override {
    Settle();
    SetPinBallSkillHook(nullptr);
    SetPinBallGameActions(PinBallGameActions::Real());
    app::MutableSettingModel() = {};
    std::lock_guard lock(updateMutex);
    QueuingGameplayList.clear();
    fs::remove_all(dir_);
  }
  void Add(std::vector<std::string>& to, const std::string& s) {
    std::lock_guard lock(mu_);
    to.push_back(s);
  }
  std::vector<std::string> Get(const std::vector<std::string>& from) {
    Settle();
    std::lock_guard lock(mu_);
    return from;
  }
  void Settle() {
    ASSERT_TRUE(WaitUntil([&] {
      auto s = common::pool_stats();
      return s.running() <= baseline_ && s.backlog == 0;
    }));
  }
  std::int64_t Cur(const std::string& user) {
    Settle();
    std::lock_guard lock(updateMutex);
    for (auto& e : QueuingGameplayList)
      if (e.Oid == user) return e.CurScore;
    return -1;
  }

  std::string dir_;
  LeaderboardDB db_;
  std::mutex mu_;
  std::vector<std::string> speech_, skills_;
  std::size_t baseline_ = 0;
};

}  // namespace

TEST(PinBallSpeech, OnlyOrdinaryChatIsReadAloud) {
  struct Case {
    const char* text;
    bool read;
  } cases[] = {{"你好", true},  {"123", false},     {"-5", false},    {"+7", false},        {"99999999999999999999", false},
               {"仓3", false},  {"力度50", false},  {"我要仓3号", false}, {"我要猪猪啊", false}, {"签到", false},
               {"仓", true},    {"力度", true},     {"12a", true},    {"", true}};
  for (const auto& c : cases) EXPECT_EQ(PinBallSepakValidateString(c.text), c.read) << c.text;
  EXPECT_FALSE(isPureNumeric(""));
  EXPECT_TRUE(isPureNumeric("0042"));
}

TEST_F(PinBallIntakeTest, CommentsAreReadAloudAndStakesJoin) {
  PinBallLiveMsg(Comment("u1", "你好"), 0);
  PinBallLiveMsg(Comment("u1", "12345"), 0);
  EXPECT_EQ(Get(speech_), (std::vector<std::string>{"Nu1说：你好"}));
  model::UserInfo u;
  u.Score = 100;
  ASSERT_TRUE(db_.BatchUpsertUsers({{"u2", u}}).ok());
  PinBallLiveMsg(Comment("u2", "仓5"), 0);
  EXPECT_EQ(Cur("u2"), 50);
}

TEST_F(PinBallIntakeTest, ComboCountsReachTheQueueAsIncrements) {
  for (int count : {1, 2, 3}) {
    PinBallLiveMsg(Gift("c", count), 0);
    Settle();
  }
  EXPECT_EQ(Cur("c"), 30);
  PinBallLiveMsg(Gift("d", 5), 0);
  Settle();
  PinBallLiveMsg(Gift("d", 6), 0);
  EXPECT_EQ(Cur("d"), 60) << "5, then the 1 more of the running combo";
  model::UserInfo u;
  EXPECT_TRUE(db_.GetUser("d", u).ok()) << "a gift creates the viewer's record";
}

TEST_F(PinBallIntakeTest, AFinishedRepeatOnlyRefreshesTheAvatar) {
  PinBallLiveMsg(Gift("r", 1, 0), 0);
  Settle();
  PinBallLiveMsg(Gift("r", 4, 1, "new.png"), 0);
  EXPECT_EQ(Cur("r"), 10);
  model::UserInfo u;
  ASSERT_TRUE(db_.GetUser("r", u).ok());
  EXPECT_EQ(u.Avatar, "new.png");
  EXPECT_EQ(Get(skills_).size(), 1u) << "only the first gift fires the gift skill";
}

TEST_F(PinBallIntakeTest, LikesAreRefusedOnceTheQueueIsLongOrTheViewerIsIn) {
  for (int i = 0; i < 5; ++i) {
    PinBallLiveMsg(Gift("q" + std::to_string(i), 1), 0);
    Settle();
  }
  PinBallLiveMsg(Like("fan"), 0);
  EXPECT_EQ(Cur("fan"), 1) << "five entries: accepted";
  PinBallLiveMsg(Like("fan"), 0);
  PinBallLiveMsg(Like("late"), 0);
  EXPECT_EQ(Cur("fan"), 1) << "already queued";
  EXPECT_EQ(Cur("late"), -1) << "six entries: refused";
}

TEST_F(PinBallIntakeTest, AnotherPlatformFiresSkillsButJoinsNothing) {
  PinBallLiveMsg(Comment("k", "用卡", "Kwai"), 0);
  PinBallLiveMsg(Comment("k", "力度42"), 0);
  EXPECT_EQ(Cur("k"), -1);
  // The strength skill gets every comment (it parses them itself).
  EXPECT_EQ(Get(skills_), (std::vector<std::string>{"0:1:用卡", "2:17:用卡", "2:17:力度42"}));
}

TEST_F(PinBallIntakeTest, AlternativeFormCountsPricedGiftsOnceAndStakes) {
  auto& source = app::MutableSettingModel().WebSoketLiveDatas[0];
  source.PinBallGame.RegistrationMsgs = {Reg("3", "玫瑰", 10, kPricedGift), Reg("2", "", 0)};
  source.PinBallGame.ControlMsgs = {};
  PinBallChaoRenLiveMsg(R"({"type":"3","userid":"a","nick":"A","avator":"p","giftName":"玫瑰","giftCount":"2","giftPic":"7"})", 0);
  EXPECT_EQ(Cur("a"), 14);
  model::UserInfo u;
  ASSERT_TRUE(db_.GetUser("a", u).ok());
  EXPECT_EQ(u.Name, "A");
  PinBallChaoRenLiveMsg(R"({"type":"2","userid":"a","nick":"A","content":"你好"})", 0);
  PinBallChaoRenLiveMsg(R"({"type":"9","userid":"a","nick":"A","content":"你好"})", 0);
  EXPECT_EQ(Get(speech_).back(), "A说你好");
}

TEST_F(PinBallIntakeTest, BothHandlersAreInstalledAndGarbageChangesNothing) {
  InstallPinBallGame();
  EXPECT_TRUE(FindLiveHandler(LiveHandlerKind::PinBallLiveMsg));
  EXPECT_TRUE(FindLiveHandler(LiveHandlerKind::PinBallChaoRenLiveMsg));
  for (const char* bad : {"", "{", "null", "[1,2]", R"({"Type":"6"})", R"({"Type":6,"Data":[]})", "\xff\xfe"}) {
    PinBallLiveMsg(bad, 0);
    PinBallChaoRenLiveMsg(bad, 0);
  }
  PinBallLiveMsg(Gift("x", 1), 7);  // no such source
  Settle();
  std::lock_guard lock(updateMutex);
  EXPECT_TRUE(QueuingGameplayList.empty());
  RegisterLiveHandler(LiveHandlerKind::PinBallLiveMsg, nullptr);
  RegisterLiveHandler(LiveHandlerKind::PinBallChaoRenLiveMsg, nullptr);
}
