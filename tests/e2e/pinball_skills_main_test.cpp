// The pinball viewer skills through the real controller: in the simulated live room a viewer
// joins with a gift, signs in and withdraws the round's points by comment, votes for 中力 and
// shakes the virtual machine (on a pty) by gift. The overlay client sees the refreshed queue and
// the ten vote messages, the speech stand-in the skills' sentences, the machine the vibrate
// command, and leaderboard.db the points.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/logic/leaderboard.h"
#include "tests/support/live_room.h"
#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

std::string Event(int type, const std::string& data) {
  return R"({"Platform":"Douyin","Type":)" + std::to_string(type) + R"(,"Data":{)" + data +
         R"(,"RepeatEnd":0,"User":{"Id":"u1","NickName":"小安","Avatar":"a.png"}}})";
}
std::string Gift(const std::string& gift, int count) {
  return Event(6, R"("GiftName":")" + gift + R"(","GiftCount":)" + std::to_string(count));
}
std::string Comment(const std::string& text) { return Event(3, R"("Content":")" + text + "\""); }

class PinBallSkillsMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_pinball_skills");
  }
  void TearDown() override {
    if (main_) {
      EXPECT_EQ(main_->Stderr().find("Sanitizer"), std::string::npos) << main_->Stderr();
    }
    overlay_.reset();
    main_.reset();
    machine_.reset();
    fs::remove_all(dir_);
  }
  std::string MachineLog() const { return testsupport::ReadFile(dir_ / "machine" / "stdout.txt"); }
  // Reads overlay messages until one satisfies `wanted`; every message read is kept in seen_.
  bool Overlay(const std::function<bool(const std::string&)>& wanted) {
    for (auto m = overlay_->Next(10s); m; m = overlay_->Next(10s)) {
      seen_.push_back(m->text);
      if (wanted(m->text)) return true;
    }
    return false;
  }
  static std::function<bool(const std::string&)> Has(const std::string& part) {
    return [part](const std::string& text) { return text.find(part) != std::string::npos; };
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> machine_, main_;
  std::unique_ptr<overlay_test::OverlayClient> overlay_;
  std::vector<std::string> seen_;
};

}  // namespace

TEST_F(PinBallSkillsMain, CommentAndGiftSkillsPayVoteSpeakAndShakeTheMachine) {
  fs::create_directories(dir_ / "machine");
  machine_ = std::make_unique<ChildProcess>(
      PINBALL_MACHINE_BINARY, std::vector<std::string>{"--protocol", "0", "--link", (dir_ / "pinball").string()},
      dir_ / "machine");
  ASSERT_TRUE(overlay_test::WaitUntil([&] { return MachineLog().find("pinball machine on /dev/") != std::string::npos; },
                                      10s))
      << MachineLog();
  // Each event comes once the last one's sentence has been spoken: speech meanwhile is dropped.
  testsupport::LiveRoom room(dir_, "2500 " + Gift("玫瑰", 3) + "\n" +
                                       "2500 " + Comment("签到") + "\n" +
                                       "2500 " + Comment("撤回") + "\n" +
                                       "2500 " + Gift("小心心", 1) + "\n" +
                                       "2500 " + Gift("摇一摇", 1) + "\n");
  ASSERT_TRUE(room.started()) << room.Stderr();
  main_ = testsupport::StartControllerWithSpeechStandIn(dir_, R"({"WebSoketType":1,
      "PinBallSetting":{"ManufacturerType":0,"PinBallPort":")" + (dir_ / "pinball").string() + R"("},
      "WebSoketLiveDatas":[{"Path":")" + room.Url() + R"(","Platform":"Douyin","MsgType":4,"DataSource":0,
        "PinBallGame":{"RegistrationMsgs":[{"Type":"6","Key":"玫瑰","ExcKey":{"Score":10}}],
                       "ControlMsgs":[{"Type":"3","Key":"签到","UseType":2},{"Type":"3","Key":"撤回","UseType":15},
                                      {"Type":"6","Key":"小心心","UseType":11},{"Type":"6","Key":"摇一摇","UseType":4}]}}]})");
  ASSERT_TRUE(testsupport::WaitForPort(testsupport::kOverlayPort)) << main_->Stderr();
  overlay_ = std::make_unique<overlay_test::OverlayClient>("127.0.0.1", testsupport::kOverlayPort);

  // The gift's 30 points sit in the round until the withdraw puts them, with the sign-in's 50, on
  // the record; the queue shows the entry emptied.
  ASSERT_TRUE(Overlay(Has(R"("Oid":"u1","IsJumping":1,)"))) << main_->Stdout() << main_->Stderr();
  EXPECT_TRUE(Overlay([](const std::string& text) {
    return text.rfind(R"({"MsgType":1,)", 0) == 0 && text.find(R"("Oid":"u1")") != std::string::npos &&
           text.find(R"("Score":80,"Rank":0,"CurScore":0,)") != std::string::npos;
  })) << seen_.back();

  // One gift vote: ten identical strength messages in a row.
  const std::string vote =
      R"({"MsgType":3,"Datas":{"qos":0,"type":"","key":"中力","Nickname":"小安","Avatar":"a.png","oid":"u1","RelayModels":null}})";
  ASSERT_TRUE(Overlay(Has(R"("MsgType":3)")));
  EXPECT_EQ(seen_.back(), vote);
  for (int i = 1; i < 10; ++i) {
    auto m = overlay_->Next(5s);
    EXPECT_EQ(m ? m->text : "(nothing)", vote) << i;
  }

  EXPECT_TRUE(overlay_test::WaitUntil([&] { return MachineLog().find("vibrate") != std::string::npos; }, 10s)) << MachineLog();
  for (const char* sentence : {"小安使用签到技能，50猪猪，已经连续签到1天", "小安使用中力技能 中力值增加十", "小安使用震动技能"})
    EXPECT_TRUE(overlay_test::WaitUntil(
        [&] { return testsupport::SpokenTexts(dir_).find(sentence) != std::string::npos; }, 5s))
        << sentence << "\n" << testsupport::SpokenTexts(dir_);
  EXPECT_TRUE(main_->Running());

  main_->Kill();
  logic::LeaderboardDB db;
  ASSERT_TRUE(db.Open((dir_ / "leaderboard.db").string()).ok());
  model::UserInfo u;
  ASSERT_TRUE(db.GetUser("u1", u).ok());
  EXPECT_EQ(u.Score, 80);
  EXPECT_EQ(u.ConsecutiveDays, 1);
}
