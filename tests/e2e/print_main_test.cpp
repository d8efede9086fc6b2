// The print game through the real controller, fed by the simulated live room: a comment becomes
// two printed lines and a gift two avatar pictures (the larger Douyin size) on an overlay client,
// in order and one at a time; the speech stand-in hears the comment. Bad events mixed in (a huge
// nickname, no user, not JSON) print at most cut lines, and a later comment still comes through.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "controller/logic/print_game_sender.h"
#include "tests/support/live_room.h"
#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

std::string Comment(const std::string& id, const std::string& nick, const std::string& text) {
  return R"({"Platform":"Douyin","Type":3,"Data":{"Content":")" + text + R"(","User":{"Id":")" + id + R"(","NickName":")" +
         nick + R"(","Avatar":"https://p/100X100/a.jpeg"}}})";
}

class PrintMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_print");
  }
  void TearDown() override {
    if (main_) {
      EXPECT_EQ(main_->Stderr().find("Sanitizer"), std::string::npos) << main_->Stderr();
    }
    main_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> main_;
};

}  // namespace

TEST_F(PrintMain, ACommentAndAGiftReachTheOverlayAsPrintJobs) {
  const std::string huge(1 << 16, 'x');
  // The first event comes late enough for the overlay client to be connected.
  testsupport::LiveRoom room(dir_,
      "1500 " + Comment("u1", "小安", "你好") + "\n"
      "300 {\"Platform\":\"Douyin\",\"Type\":6,\"Data\":{\"GiftName\":\"玫瑰\",\"GroupCount\":2,\"RepeatEnd\":0,"
          "\"User\":{\"Id\":\"u1\",\"NickName\":\"小安\",\"Avatar\":\"https://p/100X100/a.jpeg\"}}}\n"
      "300 " + Comment(huge, huge, "长") + "\n"
      "300 {\"Platform\":\"Douyin\",\"Type\":3,\"Data\":{\"Content\":\"hi\"}}\n"
      "0 not json\n"
      "300 " + Comment("u2", "小白", "再见") + "\n");
  ASSERT_TRUE(room.started()) << room.Stderr();
  // The single source of a printer rig; its registrations live in the list, as the editor writes them.
  main_ = testsupport::StartControllerWithSpeechStandIn(dir_, R"({"WebSoketType":0,"DeviceType":3,"WebSoketPath":")" +
      room.Url() + R"(","WebSoketLiveDatas":[{"Path":"","Platform":"Douyin","MsgType":6,"PrintGame":{"RegistrationMsgs":[
        {"Type":"3","ExcKey":{"ExcKeyMaxCount":2}},{"Type":"6","Key":"玫瑰","UseType":1}]}}]})");
  ASSERT_TRUE(testsupport::WaitForPort(testsupport::kOverlayPort)) << main_->Stderr();
  overlay_test::OverlayClient overlay("127.0.0.1", testsupport::kOverlayPort);

  const std::string cut = R"({"MsgType":0,"Datas":")" + std::string(logic::kMaxPrintData, 'x') + R"("})";
  const std::vector<std::string> want{
      R"({"MsgType":0,"Datas":"小安 说 你好"})", R"({"MsgType":0,"Datas":"小安 说 你好"})",
      R"({"MsgType":1,"Datas":"https://p/200x200/a.jpeg"})", R"({"MsgType":1,"Datas":"https://p/200x200/a.jpeg"})",
      cut, cut,
      R"({"MsgType":0,"Datas":" 说 hi"})", R"({"MsgType":0,"Datas":" 说 hi"})",
      R"({"MsgType":0,"Datas":"小白 说 再见"})", R"({"MsgType":0,"Datas":"小白 说 再见"})"};
  std::vector<std::string> got;
  std::vector<overlay_test::Received> jobs;
  while (got.size() < want.size()) {
    auto m = overlay.Next(10s);
    if (!m) break;
    if (m->text.rfind(R"({"MsgType":)", 0) != 0) continue;
    got.push_back(m->text);
    jobs.push_back(*m);
  }
  EXPECT_EQ(got, want) << main_->Stdout() << main_->Stderr();
  // Informative only: the overlay server sends 200 ms apart, the print sender's pauses run within.
  for (std::size_t i = 1; i < jobs.size(); ++i)
    std::printf("job %zu: %lld ms after the one before\n", i,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(jobs[i].at - jobs[i - 1].at).count()));
  EXPECT_TRUE(overlay_test::WaitUntil(
      [&] { return testsupport::SpokenTexts(dir_).find("小安 说 你好") != std::string::npos; }, 5s))
      << testsupport::SpokenTexts(dir_);
  EXPECT_TRUE(main_->Running()) << main_->Stderr();
}
