// The pinball viewer skills in process, on the manual clock and a real leaderboard file: the
// leaderboard skills (cards, sign-in, revive, revive card, card check) as a table, the sky-drop's
// window and amounts, withdraw and the maximum guard on the queue, votes and the strength value in
// the three input forms, the machine skills, the event ending at a sky-drop without a record, and
// the same skill sent many times at once paying exactly once.
#include "controller/logic/pinball_skills.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/clock.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/pinball_game_round.h"
#include "tests/unit/controller/overlay_test_client.h"

// The tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace logic;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using overlay_test::WaitUntil;
using Trigger = PinBallSkillRequest::Trigger;
using Form = PinBallSkillRequest::Form;

namespace {

constexpr std::int64_t kDay = 86400;

PinBallSkillRequest Skill(Trigger trigger, std::int64_t useType, const std::string& text, Form form = Form::kStandard,
                          const std::string& oid = "v1") {
  PinBallSkillRequest r;
  r.trigger = trigger;
  r.form = form;
  r.useType = useType;
  r.oid = oid;
  r.nickname = "小安";
  r.avatar = "a.png";
  r.text = text;
  return r;
}
std::string FloodViewer(int v) {
  std::string oid = "f";
  oid += std::to_string(v);
  return oid;
}

PinBallSkillRequest Comment(std::int64_t useType, const std::string& text, Form form = Form::kStandard) {
  return Skill(Trigger::kComment, useType, text, form);
}
PinBallSkillRequest GiftOf(std::int64_t useType, const std::string& gift, Form form = Form::kStandard) {
  return Skill(Trigger::kGift, useType, gift, form);
}

class PinBallSkillsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pinball-skills-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ASSERT_TRUE(db_.Open(dir_ + "/leaderboard.db").ok());
    common::Clock::SetManual();
    baseline_ = common::pool_stats().running();
    PinBallGameActions a;
    a.speak = [this](const std::string& t) { Add(speech_, t); };
    a.announce = [this](const std::string& j) { Add(overlay_, j); };
    a.addBalls = [](std::int64_t) {};
    a.effectSound = [this](const std::string& f) {
      Add(effects_, f);
      return true;
    };
    a.launch = [](std::int64_t) {};
    a.store = [this] { return &db_; };
    SetPinBallGameActions(a);
    PinBallSkillActions s;
    s.vibrate = [this] { Add(machine_, std::string("vibrate")); };
    s.pullLever = [this] { Add(machine_, std::string("lever")); };
    s.unit = [this] { return unit_.load(); };
    SetPinBallSkillActions(s);
    InstallPinBallSkills();
    app::MutableSettingModel() = {};
    for (const char* name : {"大力", "中力", "小力"}) app::PinBallVotes.set(name, 0);
    LiDu = 51;
    std::lock_guard lock(updateMutex);
    QueuingGameplayList.clear();
  }
  void TearDown() override {
    Settle();
    SetPinBallSkillRunner(nullptr);
    SetPinBallSkillActions(PinBallSkillActions::Real());
    SetPinBallGameActions(PinBallGameActions::Real());
    app::MutableSettingModel() = {};
    mapWoYaoZhuZhuTime.erase("v1");
    std::lock_guard lock(updateMutex);
    QueuingGameplayList.clear();
    fs::remove_all(dir_);
  }
  void Add(std::vector<std::string>& to, std::string s) {
    std::lock_guard lock(mu_);
    to.push_back(std::move(s));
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
  void Put(const std::string& oid, model::UserInfo u) {
    if (u.Name.empty()) u.Name = "小安";
    ASSERT_TRUE(db_.BatchUpsertUsers({{oid, u}}).ok());
  }
  model::UserInfo User(const std::string& oid = "v1") {
    model::UserInfo u;
    EXPECT_TRUE(db_.GetUser(oid, u).ok()) << oid;
    return u;
  }
  void Enter(const std::string& oid, std::int64_t curScore, std::int64_t jumping = 0) {
    model::QueuingGameplayModel e;
    e.Oid = oid;
    e.Nickname = "N" + oid;
    e.CurScore = curScore;
    e.IsJumping = jumping;
    std::lock_guard lock(updateMutex);
    QueuingGameplayList.push_back(e);
  }
  model::QueuingGameplayModel Entry(const std::string& oid) {
    std::lock_guard lock(updateMutex);
    for (const auto& e : QueuingGameplayList)
      if (e.Oid == oid) return e;
    return {};
  }
  // The Datas of the overlay messages of one MsgType, in the order sent.
  std::vector<boost::json::value> Overlays(std::int64_t msgType) {
    std::vector<boost::json::value> out;
    for (const auto& j : Get(overlay_)) {
      auto v = boost::json::parse(j);
      if (v.at("MsgType").as_int64() == msgType) out.push_back(v.at("Datas"));
    }
    return out;
  }
  std::int64_t Votes(const char* name) { return app::PinBallVotes.get(name).value_or(-1); }
  void Draws(std::vector<std::pair<std::int64_t, double>> numbers) {
    auto& list = app::MutableSettingModel().PinBallSetting.RandSores;
    list.clear();
    for (auto [n, p] : numbers) {
      model::SlotMachineWinningNumberModel m;
      m.Number = n;
      m.Probability = p;
      list.push_back(m);
    }
  }
  // Runs `fire` from `n` threads released together.
  void AtOnce(int n, const std::function<void()>& fire) {
    std::barrier start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&] {
      start.arrive_and_wait();
      fire();
    });
    for (auto& t : threads) t.join();
    Settle();
  }

  std::string dir_;
  LeaderboardDB db_;
  std::mutex mu_;
  std::vector<std::string> speech_, overlay_, effects_, machine_;  // guarded by mu_
  std::atomic<double> unit_{0.0};
  std::size_t baseline_ = 0;
};

}  // namespace

TEST_F(PinBallSkillsTest, LeaderboardSkillsChangeTheRecordAndSpeak) {
  const std::int64_t now = UnixNow();
  struct Case {
    const char* name;
    model::UserInfo before;
    PinBallSkillRequest request;
    std::int64_t resurrection;
    std::int64_t yuYin;
    std::int64_t score, cards, reviveTime;
    std::string spoken;  // empty: nothing spoken
  } cases[] = {
      {"cards cashed in", {.Score = 7, .CardCount = 3}, Comment(kUseCardsSkill, "用卡"), 0, 0, 157, 0, 0,
       "小安使用用卡技能 150猪猪"},
      {"cards in English", {.CardCount = 1}, Comment(kUseCardsSkill, "用卡"), 0, 1, 50, 0, 0, "小安 Use Card Skill 50 Pig Pig"},
      {"no cards", {.Score = 7}, Comment(kUseCardsSkill, "用卡"), 0, 0, 7, 0, 0, ""},
      {"revive switched off", {.ReviveTime = now + kDay}, Comment(kReviveSkill, "复活"), 0, 0, 0, 0, now + kDay, ""},
      {"revive at 0 with a right", {.ReviveTime = now + kDay}, Comment(kReviveSkill, "复活"), 100, 0, 100, 0, now + kDay,
       "小安使用复活技能,100只猪仔"},
      {"revive at 1", {.Score = 1, .ReviveTime = now + kDay}, Comment(kReviveSkill, "复活"), 100, 0, 1, 0, now + kDay, ""},
      {"revive right expired", {.ReviveTime = now}, Comment(kReviveSkill, "复活"), 100, 0, 0, 0, now, ""},
      {"alternative revive", {.ReviveTime = now + 5}, Comment(kReviveSkill, "复活", Form::kChaRen), 30, 0, 30, 0, now + 5,
       "小安使用复活技能,30只猪仔"},
      {"revive card extends", {.ReviveTime = now + 100}, GiftOf(kReviveCardSkill, "复活卡"), 0, 0, 0, 0, now + 100 + kDay, ""},
      {"revive card starts", {.ReviveTime = now - 100}, GiftOf(kReviveCardSkill, "复活卡"), 0, 0, 0, 0, now + kDay, ""},
      {"MQTT revive card switched off", {.ReviveTime = 0}, GiftOf(kReviveCardSkill, "复活卡", Form::kMqtt), 0, 0, 0, 0, 0, ""},
      {"MQTT revive card", {.ReviveTime = 0}, GiftOf(kReviveCardSkill, "复活卡", Form::kMqtt), 1, 0, 0, 0, now + kDay, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("v1", c.before);
    app::MutableSettingModel().PinBallSetting.ResurrectionCount = c.resurrection;
    app::MutableSettingModel().PinBallSetting.YuYinType = c.yuYin;
    {
      std::lock_guard lock(mu_);
      speech_.clear();
    }
    EXPECT_TRUE(PinBallSkill(c.request));
    const auto u = User();
    EXPECT_EQ(u.Score, c.score);
    EXPECT_EQ(u.CardCount, c.cards);
    EXPECT_EQ(u.ReviveTime, c.reviveTime);
    EXPECT_EQ(Get(speech_), c.spoken.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.spoken});
  }
  // Revives are spoken once in five: a draw other than the first fifth stays silent.
  unit_ = 0.5;
  Put("v1", {.ReviveTime = now + kDay});
  app::MutableSettingModel().PinBallSetting.ResurrectionCount = 100;
  PinBallSkill(Comment(kReviveSkill, "复活"));
  EXPECT_EQ(User().Score, 100);
  EXPECT_EQ(Get(speech_).size(), 0u);
  // A skill of a viewer without a record does nothing and creates nothing.
  PinBallSkill(Skill(Trigger::kComment, kUseCardsSkill, "用卡", Form::kStandard, "nobody"));
  model::UserInfo none;
  EXPECT_TRUE(db_.GetUser("nobody", none).IsNotFound());
}

TEST_F(PinBallSkillsTest, SignInCreatesTheViewerPaysOncePerDayAndFollowsTheName) {
  PinBallSkill(Comment(kSignInSkill, "签到"));
  auto u = User();
  EXPECT_EQ(u.Score, 50);
  EXPECT_EQ(u.Name, "小安");
  EXPECT_EQ(u.Avatar, "a.png");
  PinBallSkill(Comment(kSignInSkill, "签到"));  // again today: spoken, not paid
  EXPECT_EQ(User().Score, 50);
  EXPECT_EQ(Get(speech_), (std::vector<std::string>{"小安使用签到技能，50猪猪，已经连续签到1天",
                                                   "小安使用签到技能，50猪猪，已经连续签到1天"}));
  auto renamed = Comment(kSignInSkill, "签到");
  renamed.nickname = "Ann";
  PinBallSkill(renamed);
  EXPECT_EQ(User().Name, "Ann");
}

TEST_F(PinBallSkillsTest, CardCheckSoundOnlyForViewersWhoClearedTheGame) {
  Put("v1", {.BankruptCount = 0});
  PinBallSkill(Comment(kCardCheckSkill, "我要验牌"));
  EXPECT_TRUE(Get(effects_).empty());
  Put("v1", {.BankruptCount = 2});
  PinBallSkill(Comment(kCardCheckSkill, "我要验牌"));
  EXPECT_EQ(Get(effects_), std::vector<std::string>{kCardCheckSound});
}

TEST_F(PinBallSkillsTest, SkyDropPaysOncePerWindowScaledByClearsAndGivesTheSlotBackWhenTheDrawIsZero) {
  Put("v1", {.BankruptCount = 3});
  Draws({{20, 1}});
  const auto drop = Comment(kSkyDropSkill, "我要猪猪");
  EXPECT_TRUE(PinBallSkill(drop));
  EXPECT_EQ(User().Score, 20) << "a viewer never seen gets the number itself";
  common::Clock::Advance(30s);
  EXPECT_TRUE(PinBallSkill(drop));
  EXPECT_EQ(User().Score, 20) << "inside the window nothing is paid";
  EXPECT_EQ(Overlays(kQueueMsgType).size(), 2u) << "but the queue is refreshed each time";
  common::Clock::Advance(31s);
  PinBallSkill(drop);
  EXPECT_EQ(User().Score, 80) << "seen before: 20 x 3 clears";
  EXPECT_EQ(Get(speech_), (std::vector<std::string>{"小安天降20猪猪", "小安天降60猪猪"}));

  // A draw of 0 pays nothing and leaves the last sky-drop's time, so the window is not restarted.
  const auto last = mapWoYaoZhuZhuTime.get("v1");
  common::Clock::Advance(61s);
  Draws({{0, 1}, {5, 0}});
  PinBallSkill(drop);
  EXPECT_EQ(User().Score, 80);
  EXPECT_EQ(mapWoYaoZhuZhuTime.get("v1"), last);
  Draws({{5, 1}});
  PinBallSkill(drop);
  EXPECT_EQ(User().Score, 95) << "the next request may draw at once";
  Draws({});
  common::Clock::Advance(61s);
  PinBallSkill(drop);
  EXPECT_EQ(User().Score, 95) << "no amounts configured: nothing";
}

TEST_F(PinBallSkillsTest, SkyDropAndMaximumGuardWithoutARecordEndTheEvent) {
  model::WebSoketLiveDataModel source;
  source.Platform = "Douyin";
  source.MsgType = 4;
  auto record = [](const char* key, std::int64_t useType) {
    model::ControlMsgModel r;
    r.Type = "3";
    r.Key = key;
    r.UseType = useType;
    return r;
  };
  // The sign-in after them would create the record; it is never looked at.
  for (std::int64_t first : {kSkyDropSkill, kMaxGuardSkill}) {
    source.PinBallGame.ControlMsgs = {record("走", first), record("走", kSignInSkill)};
    app::MutableSettingModel().WebSoketLiveDatas = {source};
    PinBallLiveMsg(R"({"Platform":"Douyin","Type":3,"Data":{"Content":"走","User":{"Id":"v9","NickName":"九"}}})", 0);
    model::UserInfo u;
    EXPECT_TRUE(db_.GetUser("v9", u).IsNotFound()) << first;
  }
  // With a record the event goes on to the sign-in.
  Put("v9", {});
  PinBallLiveMsg(R"({"Platform":"Douyin","Type":3,"Data":{"Content":"走","User":{"Id":"v9","NickName":"九"}}})", 0);
  EXPECT_EQ(User("v9").Score, 50);
}

TEST_F(PinBallSkillsTest, WithdrawMovesTheRoundPointsIntoTheRecordAndMaximumGuardNeedsTwentyClears) {
  Put("v1", {.Score = 5, .BankruptCount = 19});
  Enter("v2", 40);
  Enter("v1", 30);
  PinBallSkill(Comment(kWithdrawSkill, "撤回"));
  EXPECT_EQ(User().Score, 35);
  EXPECT_EQ(Entry("v1").CurScore, 0);
  EXPECT_EQ(Entry("v1").Score, 35);
  EXPECT_EQ(Entry("v2").CurScore, 40);
  auto shown = Overlays(kQueueMsgType);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(boost::json::serialize(shown[0]).find(R"("Oid":"v1")"), std::string::npos);
  PinBallSkill(Comment(kWithdrawSkill, "撤回"));  // nothing left to withdraw
  EXPECT_EQ(User().Score, 35);

  EXPECT_TRUE(PinBallSkill(Comment(kMaxGuardSkill, "最大守护")));
  EXPECT_EQ(Entry("v1").GuardValue, 0) << "19 clears are not enough";
  Put("v1", {.BankruptCount = 20});
  PinBallSkill(Comment(kMaxGuardSkill, "最大守护"));
  EXPECT_EQ(Entry("v1").GuardValue, kMaxGuardValue);
  EXPECT_EQ(Entry("v2").GuardValue, 0);
}

TEST_F(PinBallSkillsTest, MachineSkillsVibrateAndPullTheLever) {
  PinBallSkill(GiftOf(kVibrateSkill, "摇一摇"));
  PinBallSkill(GiftOf(kLeverSkill, "拉杆"));
  app::MutableSettingModel().PinBallSetting.YuYinType = 1;
  PinBallSkill(GiftOf(kLeverSkill, "拉杆"));
  EXPECT_EQ(Get(machine_), (std::vector<std::string>{"vibrate", "lever", "lever"}));
  auto spoken = Get(speech_);
  std::sort(spoken.begin(), spoken.end());
  EXPECT_EQ(spoken, (std::vector<std::string>{"小安 uses the pull rod skill to directly pull the rod", "小安使用拉杆技能 直接拉杆",
                                              "小安使用震动技能"}));
}

TEST_F(PinBallSkillsTest, VotesInTheThreeForms) {
  struct Case {
    const char* name;
    PinBallSkillRequest request;
    const char* strength;  // the vote that changes, or nullptr
    std::int64_t added;
    std::size_t messages;
    std::string record;  // the vote record every message carries
    std::string spoken;
  };
  auto mqtt = [](PinBallSkillRequest r, const char* type) {
    r.message = {.qos = 1, .type = type, .key = r.text, .Nickname = "小安", .Avatar = "m.png", .oid = "v1", .RelayModels = {}};
    return r;
  };
  const Case cases[] = {
      {"comment", Comment(kMediumVoteSkill, "中力"), "中力", 1, 1,
       R"({"qos":0,"type":"","key":"中力","Nickname":"小安","Avatar":"a.png","oid":"v1","RelayModels":null})", ""},
      {"comment naming no strength", Comment(kLargeVoteSkill, "投票"), nullptr, 0, 1,
       R"({"qos":0,"type":"","key":"","Nickname":"小安","Avatar":"a.png","oid":"v1","RelayModels":null})", ""},
      {"gift", GiftOf(kMediumVoteSkill, "小心心"), "中力", 10, 10,
       R"({"qos":0,"type":"","key":"中力","Nickname":"小安","Avatar":"a.png","oid":"v1","RelayModels":null})",
       "小安使用中力技能 中力值增加十"},
      {"alternative gift, no avatar", GiftOf(kSmallVoteSkill, "小心心", Form::kChaRen), "小力", 10, 10,
       R"({"qos":0,"type":"","key":"小力","Nickname":"小安","Avatar":"","oid":"v1","RelayModels":null})",
       "小安使用小力技能 小力值增加十"},
      {"MQTT comment as received", mqtt(Comment(kMqttVoteSkill, "大力", Form::kMqtt), "comment"), "大力", 1, 1,
       R"({"qos":1,"type":"comment","key":"大力","Nickname":"小安","Avatar":"m.png","oid":"v1","RelayModels":null})", ""},
      {"MQTT comment naming no strength", mqtt(Comment(kMqttVoteSkill, "加油", Form::kMqtt), "comment"), nullptr, 0, 1,
       R"({"qos":1,"type":"comment","key":"加油","Nickname":"小安","Avatar":"m.png","oid":"v1","RelayModels":null})", ""},
      {"MQTT gift by name", mqtt(GiftOf(kMqttVoteSkill, "人气票", Form::kMqtt), "gift"), "大力", 10, 10,
       R"({"qos":1,"type":"gift","key":"大力","Nickname":"小安","Avatar":"m.png","oid":"v1","RelayModels":null})",
       "小安使用大力技能 大力值增加十"},
      {"MQTT gift of another name", mqtt(GiftOf(kMqttVoteSkill, "火箭", Form::kMqtt), "gift"), nullptr, 0, 10,
       R"({"qos":1,"type":"gift","key":"火箭","Nickname":"小安","Avatar":"m.png","oid":"v1","RelayModels":null})", ""},
      {"MQTT ignores UseType 11", mqtt(GiftOf(kMediumVoteSkill, "人气票", Form::kMqtt), "gift"), nullptr, 0, 0, "", ""},
      {"JSON forms ignore UseType 0", GiftOf(kMqttVoteSkill, "人气票"), nullptr, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      overlay_.clear();
      speech_.clear();
    }
    const std::int64_t before[3] = {Votes("大力"), Votes("中力"), Votes("小力")};
    PinBallSkill(c.request);
    const char* names[3] = {"大力", "中力", "小力"};
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Votes(names[i]) - before[i], c.strength && std::string(c.strength) == names[i] ? c.added : 0) << names[i];
    auto messages = Overlays(kStrengthFeedbackMsgType);
    ASSERT_EQ(messages.size(), c.messages);
    for (const auto& m : messages) EXPECT_EQ(boost::json::serialize(m), c.record);
    EXPECT_EQ(Get(speech_), c.spoken.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.spoken});
  }
}

TEST_F(PinBallSkillsTest, StrengthValueIsParsedRangeCheckedAndReservedForTheLeader) {
  Put("v1", {});
  Put("v2", {.BankruptCount = 5});
  struct Case {
    const char* name;
    PinBallSkillRequest request;
    std::int64_t lidu;  // after the skill; 51 = unchanged
    std::string spoken;
  };
  auto strength = [](const std::string& text, const std::string& oid = "v1", Form form = Form::kStandard,
                     Trigger trigger = Trigger::kStrength) { return Skill(trigger, kStrengthSkill, text, form, oid); };
  const Case alone[] = {
      {"out of range", strength("力度101"), 51, ""},
      {"not a number", strength("力度abc"), 51, ""},
      {"sign and spaces", strength("力度 5"), 51, ""},
      {"other prefix", strength("力量50"), 51, ""},
      {"zero", strength("力度0"), 0, "小安使用力度技能，当前力度0"},
      {"alternative", strength("力度77", "v1", Form::kChaRen), 77, "小安使用力度技能，当前力度77"},
      {"MQTT needs 力度 in the comment", strength("强度50", "v1", Form::kMqtt), 51, ""},
      {"English form", strength("Power40", "v1", Form::kChaRen, Trigger::kStrengthEnglish), 40,
       "小安 uses strength skill, current Power40"},
      {"English form, Chinese prefix", strength("力度40", "v1", Form::kChaRen, Trigger::kStrengthEnglish), 51, ""},
      {"no record", strength("力度30", "v7"), 51, ""},
  };
  for (const auto& c : alone) {
    SCOPED_TRACE(c.name);
    LiDu = 51;
    {
      std::lock_guard lock(mu_);
      speech_.clear();
      overlay_.clear();
    }
    PinBallSkill(c.request);
    EXPECT_EQ(LiDu.load(), c.lidu);
    EXPECT_EQ(Get(speech_), c.spoken.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.spoken});
    auto sent = Overlays(kStrengthFeedbackMsgType);
    ASSERT_EQ(sent.size(), c.spoken.empty() ? 0u : 1u);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].as_string(), c.request.text);
    }
  }

  // v3 leads the round: v1 (no clears) is refused, v2 (5 clears) may, v1 may once its gift entry
  // lets it count as the leader. The English form knows no such exceptions.
  Enter("v3", 100);
  Enter("v1", 10);
  const Case led[] = {
      {"refused", strength("力度60"), 51, ""},
      {"five clears", strength("力度60", "v2"), 60, ""},
      {"English, not the leader", strength("Power60", "v2", Form::kChaRen, Trigger::kStrengthEnglish), 51, ""},
  };
  for (const auto& c : led) {
    SCOPED_TRACE(c.name);
    LiDu = 51;
    PinBallSkill(c.request);
    EXPECT_EQ(LiDu.load(), c.lidu);
  }
  {
    std::lock_guard lock(updateMutex);
    QueuingGameplayList[1].IsJumping = 1;
  }
  PinBallSkill(strength("力度60"));
  EXPECT_EQ(LiDu.load(), 60);
}

TEST_F(PinBallSkillsTest, ExtractNumberErrors) {
  struct Case {
    std::string input;
    std::int64_t number;
    std::string error;
  } cases[] = {
      {"力度42", 42, ""},
      {"力度+7", 7, ""},
      {"力度100", 100, ""},
      {"力度-1", 0, "数字超出范围，必须在 0-100 之间"},
      {"力度", 0, "转换数字失败: parsing \"\": invalid syntax"},
      {"力度4x", 0, "转换数字失败: parsing \"4x\": invalid syntax"},
      {"力度99999999999999999999", 0, "转换数字失败: parsing \"99999999999999999999\": value out of range"},
      {"我要力度5", 0, "无效的格式: 我要力度5，应以“力度”开头"},
  };
  for (const auto& c : cases) {
    auto n = ExtractNumber(c.input);
    EXPECT_EQ(n.number, c.number) << c.input;
    EXPECT_EQ(n.error, c.error) << c.input;
  }
  EXPECT_EQ(ExtractNumber2("Power9").number, 9);
  EXPECT_EQ(ExtractNumber2("力度9").error, "无效的格式: 力度9，应以“Power”开头");
}

// The same skill sent many times at once, each in its own task, as a quick viewer does.
TEST_F(PinBallSkillsTest, ConcurrentRepeatsPayOnce) {
  constexpr int kAtOnce = 8;
  Put("v1", {.CardCount = 3});
  AtOnce(kAtOnce, [] { PinBallSkill(Comment(kUseCardsSkill, "用卡")); });
  EXPECT_EQ(User().Score, 150);
  EXPECT_EQ(User().CardCount, 0);
  EXPECT_EQ(Get(speech_).size(), 1u);

  Draws({{20, 1}});
  AtOnce(kAtOnce, [] { PinBallSkill(Comment(kSkyDropSkill, "我要猪猪")); });
  EXPECT_EQ(User().Score, 170);

  Enter("v1", 30);
  AtOnce(kAtOnce, [] { PinBallSkill(Comment(kWithdrawSkill, "撤回")); });
  EXPECT_EQ(User().Score, 200);

  // Every card counts: none of the extensions is lost to another.
  const std::int64_t now = UnixNow();
  AtOnce(kAtOnce, [] { PinBallSkill(GiftOf(kReviveCardSkill, "复活卡")); });
  EXPECT_EQ(User().ReviveTime, now + kAtOnce * kDay);

  // Nor is a vote.
  AtOnce(kAtOnce, [] {
    for (int i = 0; i < 50; ++i) PinBallSkill(Comment(kLargeVoteSkill, "大力"));
  });
  EXPECT_EQ(Votes("大力"), kAtOnce * 50);
}

// A flood of mixed skills from many viewers: every payout is accounted for, exactly once.
TEST_F(PinBallSkillsTest, AFloodOfSkillsPaysEachRightOnce) {
  constexpr int kViewers = 20, kRepeats = 25;  // 500 skill comments
  Draws({{7, 1}});
  for (int v = 0; v < kViewers; ++v) {
    Put(FloodViewer(v), {.CardCount = 2});
    Enter(FloodViewer(v), 11);
  }
  std::atomic<int> next{0};
  const std::int64_t kinds[] = {kUseCardsSkill, kSkyDropSkill, kWithdrawSkill, kMediumVoteSkill, kMaxGuardSkill};
  // One viewer's skills at a time, in every kind at once, as from a viewer who holds a key down.
  AtOnce(10, [&] {
    for (int i = next++; i < kViewers * kRepeats * 5; i = next++) {
      const std::int64_t kind = kinds[i % 5];
      auto r = Skill(Trigger::kComment, kind, kind == kMediumVoteSkill ? "中力" : "x", Form::kStandard,
                     FloodViewer(i / (kRepeats * 5)));
      PinBallSkill(r);
    }
  });
  for (int v = 0; v < kViewers; ++v) {
    const std::string oid = FloodViewer(v);
    EXPECT_EQ(User(oid).Score, 2 * kPointsPerCard + 7 + 11) << oid;
    EXPECT_EQ(Entry(oid).CurScore, 0) << oid;
    mapWoYaoZhuZhuTime.erase(oid);
  }
  EXPECT_EQ(Votes("中力"), kViewers * kRepeats);
}
