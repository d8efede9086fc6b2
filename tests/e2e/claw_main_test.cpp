// The claw-machine game through the real controller, fed by the simulated live room: a viewer
// joins by comment, steers with "2468", and the relay frames of the claw reach a pty port 0 in
// order; the overlay sees the queue with the viewer, then without them once the grab cycle is
// over; the speech stand-in hears the welcome; leaderboard.db keeps the viewer's play count.
// Bad events mixed in (no user, huge texts, absurd counts, a steering comment from a viewer not
// at the head) change nothing and crash nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "controller/logic/leaderboard.h"
#include "controller/logic/relay_frames.h"
#include "tests/support/live_room.h"
#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

std::string Comment(const std::string& id, const std::string& nick, const std::string& text) {
  return R"({"Platform":"Douyin","Type":3,"Data":{"Content":")" + text + R"(","User":{"Id":")" + id + R"(","NickName":")" +
         nick + R"(","Avatar":"a.png"}}})";
}

class ClawMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_claw");
  }
  void TearDown() override {
    if (main_) {
      EXPECT_EQ(main_->Stderr().find("Sanitizer"), std::string::npos) << main_->Stderr();
    }
    main_.reset();
    fs::remove_all(dir_);
  }
  void StartController(const std::string& config) { main_ = testsupport::StartControllerWithSpeechStandIn(dir_, config); }

  fs::path dir_;
  std::unique_ptr<ChildProcess> main_;
};

}  // namespace

TEST_F(ClawMain, AViewerJoinsSteersAndTheClawRelaysSwitchOnPortZero) {
  serial_test::FakeSerialDevice claw((dir_ / "claw").string());
  const std::string huge(1 << 16, 'x');
  testsupport::LiveRoom room(dir_,
            "300 {\"Platform\":\"Douyin\",\"Type\":3,\"Data\":{\"Content\":\"上机\"}}\n"
            "0 " + Comment(huge, huge, "上机") + "\n"
            "0 {\"Platform\":\"Douyin\",\"Type\":6,\"Data\":{\"GiftName\":\"未知\",\"GiftCount\":-5,\"ComboCount\":9223372036854775807," +
                std::string(R"("User":{"Id":"u9","NickName":""}}})") + "\n"
            "0 not json\n"
            "0 " + Comment("u1", "小安", "上机") + "\n"
            "300 " + Comment("u2", "小白", "上机") + "\n"
            "300 " + Comment("u2", "小白", "28") + "\n"
            "100 " + Comment("u1", "小安", "2468") + "\n");
  ASSERT_TRUE(room.started()) << room.Stderr();
  StartController(R"({"WebSoketType":1,"DeviceType":1,
    "SerialSettings":[{"SerialDesc":"claw","SerialPortNumber":")" + claw.link() + R"(","BaudRate":9600,"DataBit":8}],
    "WebSoketLiveDatas":[{"Path":")" + room.Url() + R"(","Platform":"Douyin","MsgType":5,"DataSource":0,
      "WaWaJiGame":{"RegistrationMsgs":[{"Type":"3","Key":"上机","ExcKey":{"Score":50,"ExcKeyMaxCount":1}},
                                        {"Type":"6","Key":"火箭","ExcKey":{"Score":100,"ExcKeyMaxCount":1}}],
                    "ControlMsgs":[{"Type":"3","UseType":1}]}}]})");
  ASSERT_TRUE(testsupport::WaitForPort(testsupport::kOverlayPort)) << main_->Stderr();
  overlay_test::OverlayClient overlay("127.0.0.1", testsupport::kOverlayPort);

  serial_test::Bytes expected;
  for (auto [relay, on] : {std::pair{2, true}, {2, false}, {4, true}, {4, false}, {6, true}, {6, false}, {8, true}, {8, false},
                           {5, true}, {5, false}}) {
    const logic::BuiltFrame f = logic::ModbusRelayFrame(1, relay - 1, on);
    expected.insert(expected.end(), f.bytes.begin(), f.bytes.end());
  }
  EXPECT_EQ(claw.WaitBytes(expected.size(), 15s), expected) << main_->Stdout() << main_->Stderr();

  // The queue with both viewers and the first grab used, then, 10 s after the grab, without u1.
  bool sawBoth = false, sawLeft = false;
  for (auto m = overlay.Next(15s); m && !sawLeft; m = overlay.Next(15s)) {
    if (m->text.find(R"("Oid":"u1","Score":0,"Rank":)") != std::string::npos &&
        m->text.find(R"("AvailableCount":0,"CurScore":50)") != std::string::npos && m->text.find(R"("Oid":"u2")") != std::string::npos)
      sawBoth = true;
    if (sawBoth && m->text.rfind(R"({"MsgType":1,"Datas":[{"Nickname":"小白")", 0) == 0) sawLeft = true;
  }
  EXPECT_TRUE(sawBoth);
  EXPECT_TRUE(sawLeft);
  EXPECT_TRUE(overlay_test::WaitUntil(
      [&] { return testsupport::SpokenTexts(dir_).find("恭喜小安获得抓娃娃机会，本局抓中获得50战绩") != std::string::npos; }, 5s))
      << testsupport::SpokenTexts(dir_);
  EXPECT_TRUE(claw.WaitBytes(expected.size() + 1, 500ms).size() == expected.size()) << "no frame beyond the one command";
  ASSERT_TRUE(main_->Running()) << main_->Stderr();

  main_->Kill();
  logic::LeaderboardDB db;
  ASSERT_TRUE(db.Open((dir_ / "leaderboard.db").string()).ok());
  model::UserInfo u;
  ASSERT_TRUE(db.GetUser("u1", u).ok());
  EXPECT_EQ(u.Count, 1);
  EXPECT_EQ(u.Name, "小安");
  ASSERT_TRUE(db.GetUser("u2", u).ok());
  EXPECT_EQ(u.Count, 0) << "u2 was not at the head when steering";
  ASSERT_TRUE(db.GetUser("u9", u).ok());
  EXPECT_EQ(u.Score, 0);
}
