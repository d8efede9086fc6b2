// The pinball game's MQTT door in process on a real leaderboard file: gifts counted by their
// first relay action's Frequency, likes refused like the live form's, stakes, chat read aloud, skills matched by the message's own type (trimmed),
// the critical hit's sound and doubling caps, and payloads that were no JSON joining nothing
// even against a record without a Type.
#include "controller/logic/pinball_game_mqtt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/mqtt_dispatch.h"
#include "controller/logic/pinball_game_intake.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/pinball_link.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace logic;
namespace fs = std::filesystem;
using overlay_test::WaitUntil;

namespace {

model::ControlMsgModel Rec(std::string type, std::string key, std::int64_t score, std::int64_t useType = 0) {
  model::ControlMsgModel r;
  r.Type = std::move(type);
  r.Key = std::move(key);
  r.ExcKey.Score = score;
  r.UseType = useType;
  return r;
}

model::MqttMsgModel Msg(std::string type, std::string oid, std::string key, std::int64_t frequency = -1) {
  model::MqttMsgModel m;
  m.type = std::move(type);
  m.oid = oid;
  m.Nickname = "N" + oid;
  m.Avatar = oid + ".png";
  m.key = std::move(key);
  if (frequency >= 0) m.RelayModels.push_back({.Frequency = frequency});
  return m;
}

class PinBallMqttTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pinball-mqtt-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ASSERT_TRUE(db_.Open(dir_ + "/leaderboard.db").ok());
    baseline_ = common::pool_stats().running();
    PinBallGameActions a;
    a.speak = [this](const std::string& t) { Add(speech_, t); };
    a.announce = [](const std::string&) {};
    a.addBalls = [](std::int64_t) {};
    a.effectSound = [this](const std::string& f) {
      Add(sounds_, f);
      return true;
    };
    a.launch = [](std::int64_t) {};
    a.store = [this] { return &db_; };
    SetPinBallGameActions(a);
    SetPinBallSkillHook([this](const PinBallSkillRequest& r) {
      Add(skills_, std::to_string(static_cast<int>(r.trigger)) + ":" + std::to_string(r.useType) + ":" + r.text +
                       (r.form == PinBallSkillRequest::Form::kMqtt && r.message.oid == r.oid ? "" : ":not-mqtt"));
    });
    app::MutableSettingModel() = {};
    auto& game = app::MutableSettingModel().MQTT.PinBallGame;
    game.RegistrationMsgs = {Rec("gift", "玫瑰", 10), Rec("like", "", 2), Rec("comment", "", 0)};
    game.ControlMsgs = {Rec("", "用卡", 0, 1), Rec("", "力度", 0, 17), Rec("", "玫瑰", 0, 6)};
    std::lock_guard lock(updateMutex);
    QueuingGameplayList.clear();
  }
  void TearDown() override {
    Settle();
    SetPinBallSkillHook(nullptr);
    SetPinBallGameActions(PinBallGameActions::Real());
    app::MutableSettingModel() = {};
    Multiplier = 2;
    IsCritical = 0;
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
  // The entry of `oid` once every update ran; CurScore -1 when there is none.
  model::QueuingGameplayModel Entry(const std::string& oid) {
    Settle();
    std::lock_guard lock(updateMutex);
    for (auto& e : QueuingGameplayList)
      if (e.Oid == oid) return e;
    model::QueuingGameplayModel none;
    none.CurScore = -1;
    return none;
  }
  void Send(model::MqttMsgModel m) {
    PinBallMsg(std::move(m));
    Settle();
  }

  std::string dir_;
  LeaderboardDB db_;
  std::mutex mu_;
  std::vector<std::string> speech_, skills_, sounds_;
  std::size_t baseline_ = 0;
};

TEST_F(PinBallMqttTest, GiftsCountTheirFrequencyAndNeedIt) {
  testing::internal::CaptureStdout();
  Send(Msg("gift", "g", "玫瑰", 3));
  Send(Msg("gift", "h", "玫瑰"));       // no relay action: no count, ignored
  Send(Msg("gift", "i", "百合", 5));    // no registration of this gift
  const std::string out = testing::internal::GetCapturedStdout();
  auto g = Entry("g");
  EXPECT_EQ(g.CurScore, 30);
  EXPECT_EQ(g.IsJumping, 1);
  EXPECT_EQ(g.Avatar, "g.png");
  EXPECT_EQ(Entry("h").CurScore, -1);
  EXPECT_EQ(Entry("i").CurScore, -1);
  model::UserInfo u;
  EXPECT_TRUE(db_.GetUser("g", u).ok()) << "the queue creates the viewer's record";
  EXPECT_NE(out.find(R"("oid":"g")"), std::string::npos) << "the message is printed: " << out;
  auto speech = Get(speech_);
  ASSERT_FALSE(speech.empty());
  EXPECT_EQ(speech.front(), "感谢Ng送的玫瑰等于30猪猪");
}

TEST_F(PinBallMqttTest, LikesAreRefusedLikeTheLiveForms) {
  Send(Msg("like", "fan", "", 4));
  EXPECT_EQ(Entry("fan").CurScore, 2) << "a new entry gets the points once";
  testing::internal::CaptureStdout();
  Send(Msg("like", "fan", "", 4));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("存在了 不能参与"), std::string::npos);
  EXPECT_EQ(Entry("fan").CurScore, 2);

  for (int i = 0; i < 5; ++i) Send(Msg("gift", "q" + std::to_string(i), "玫瑰", 1));
  Send(Msg("like", "late", "", 1));
  EXPECT_EQ(Entry("late").CurScore, -1) << "six entries: refused";
}

TEST_F(PinBallMqttTest, StakesTakeFromTheScoreAndNeverCredit) {
  model::UserInfo u;
  u.Score = 10;
  ASSERT_TRUE(db_.BatchUpsertUsers({{"s", u}}).ok());
  for (const char* refused : {"-5", "0", "11", "abc"}) Send(Msg("comment", "s", refused));
  EXPECT_EQ(Entry("s").CurScore, -1);
  Send(Msg("comment", "s", "4"));
  EXPECT_EQ(Entry("s").CurScore, 4);
  ASSERT_TRUE(db_.GetUser("s", u).ok());
  EXPECT_EQ(u.Score, 6);
}

TEST_F(PinBallMqttTest, ChatIsReadAloudAndSkillsMatchTheTrimmedType) {
  Send(Msg("comment", "c", "你好"));
  Send(Msg("comment", "c", "仓3"));
  EXPECT_EQ(Get(speech_), (std::vector<std::string>{"Nc说：你好"}));
  Send(Msg("  comment ", "c", "用卡"));
  Send(Msg("comment", "c", "力度30"));
  Send(Msg(" gift", "c", "玫瑰", 1));
  EXPECT_EQ(Get(skills_), (std::vector<std::string>{"0:1:用卡", "2:17:力度30", "1:6:玫瑰"}));
}

TEST_F(PinBallMqttTest, UndecodablePayloadsJoinNothingEvenWithoutATypeOnRecord) {
  auto& game = app::MutableSettingModel().MQTT.PinBallGame;
  game.RegistrationMsgs.push_back(Rec("", "", 100));
  game.ControlMsgs.push_back(Rec("", "", 0, 1));
  testing::internal::CaptureStdout();
  PinBallMsg(DecodeMqttMsg("{{ not json"));
  testing::internal::GetCapturedStdout();
  Settle();
  std::lock_guard lock(updateMutex);
  EXPECT_TRUE(QueuingGameplayList.empty());
  EXPECT_TRUE(Get(skills_).empty());
}

TEST_F(PinBallMqttTest, CriticalHitsSoundAndDoubleUpToTheirCaps) {
  app::MutableSettingModel().PinBallSetting.IsTeamMultiplier = 1;
  auto& game = app::MutableSettingModel().MQTT.PinBallGame;
  game.RegistrationMsgs = {Rec("gift", "火箭", 10, kSureCriticalGift)};
  struct Case {
    bool existing;
    std::int64_t before, after;
  } cases[] = {{false, 5120, 10240}, {false, 10240, 10240}, {true, 10240, 20480}, {true, 10241, 10241}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(updateMutex);
      QueuingGameplayList.clear();
    }
    if (c.existing) Send(Msg("gift", "x", "火箭", 1));
    Multiplier = c.before;
    IsCritical = 0;
    Send(Msg("gift", "x", "火箭", 1));
    EXPECT_EQ(Multiplier.load(), c.after) << c.existing << " " << c.before;
    EXPECT_EQ(Entry("x").IsCritical, 1);
  }
  // A sure hit sounds on a new entry, and on an existing one only while the round had none.
  EXPECT_EQ(Get(sounds_).size(), 6u);
  EXPECT_EQ(Get(sounds_).front(), kCriticalSoundFile);
}

}  // namespace
