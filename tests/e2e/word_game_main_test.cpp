// The word game through the real controller, fed by the simulated live room and answered by a
// loopback stand-in for the chat-completion service: the first word's print job reaches an overlay
// client, a guess is printed and spoken, a hit prints the congratulation and the winner's avatar
// and fetches the next word, a similarity rating is printed as "N%" only. A huge comment, emoji
// and a message that is not JSON break nothing; the key appears on no console and no page, and
// the word not on the diagnostics page.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "controller/logic/print_game_sender.h"
#include "controller/logic/word_game.h"
#include "tests/support/chat_stub.h"
#include "tests/support/live_room.h"
#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

constexpr char kKey[] = "sk-e2e-never-shown";

std::string Comment(const std::string& nick, const std::string& text) {
  return R"({"Platform":"Douyin","Type":3,"Data":{"Content":)" + boost::json::serialize(boost::json::value(text)) +
         R"(,"User":{"Id":"id-)" + nick + R"(","NickName":")" + nick + R"(","Avatar":"https://p/)" + nick + R"(.jpeg"}}})";
}

std::string Text(const std::string& line) { return R"({"MsgType":0,"Datas":)" + boost::json::serialize(boost::json::value(line)) + "}"; }

class WordGameMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_word_game");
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

TEST_F(WordGameMain, GuessesAHitAndTheNextWordReachTheOverlayAndTheSpeech) {
  testsupport::ChatStub stub(testsupport::WordGameAnswers({"苹果", "香蕉"}, "相似度为40%，目标是香蕉"));
  const std::string huge(1 << 16, 'x');
  // The first word is asked for 5 s after start; the comments come after it.
  testsupport::LiveRoom room(dir_,
      "7500 " + Comment("小安", "苹方") + "\n"
      "600 " + Comment("小白", "苹果") + "\n"
      "600 " + Comment("小红", "666") + "\n"
      "600 " + Comment("小紫", huge) + "\n"
      "300 " + Comment("小绿", "😀🍎") + "\n"
      "0 not json\n"
      "300 {\"Platform\":\"Douyin\",\"Type\":3,\"Data\":{\"Content\":\"香\"}}\n"
      "600 " + Comment("小黑", "香蕉") + "\n");
  ASSERT_TRUE(room.started()) << room.Stderr();
  main_ = testsupport::StartControllerWithSpeechStandIn(dir_, R"({"WebSoketType":0,"DeviceType":5,"WebSoketPath":")" +
      room.Url() + R"(","DeepSeek":{"BaseURL":")" + stub.BaseUrl() + R"(","ApiKey":")" + kKey + R"("}})");
  ASSERT_TRUE(testsupport::WaitForPort(testsupport::kOverlayPort)) << main_->Stderr();
  overlay_test::OverlayClient overlay("127.0.0.1", testsupport::kOverlayPort);

  const std::string newWord = Text("已经生成新的词语,目标词语2个字");
  const std::string lastHit = Text("恭喜小黑 成功猜出词语 香蕉");
  std::vector<std::string> got;
  while (got.empty() || got.back() != lastHit) {
    auto m = overlay.Next(15s);
    if (!m) break;
    if (m->text.rfind(R"({"MsgType":)", 0) != 0) continue;
    // After a hit the new word is announced only while the printer is nearly idle.
    if (m->text == newWord && !got.empty()) continue;
    got.push_back(m->text);
  }
  const std::vector<std::string> want{
      newWord,
      Text("小安 猜的 苹方猜对了1个字"),
      Text("恭喜小白 成功猜出词语 苹果"),
      R"({"MsgType":1,"Datas":"https://p/小白.jpeg"})",
      Text("小红 666 40%"),
      Text("小紫 " + std::string(logic::kMaxPrintData - std::string("小紫 ").size(), 'x')),
      Text("小绿 😀🍎 40%"),
      Text(" 猜的 香猜对了1个字"),
      lastHit};
  EXPECT_EQ(got, want) << main_->Stdout() << main_->Stderr();

  // Every reply was spoken (one at a time; the stand-in speaks instantly and events are apart).
  EXPECT_TRUE(overlay_test::WaitUntil([&] {
    const std::string spoken = testsupport::SpokenTexts(dir_);
    return spoken.find("小安 猜的 苹方猜对了1个字") != std::string::npos &&
           spoken.find("恭喜小白 成功猜出词语 苹果 新的目标词语已经生成 一共2个字") != std::string::npos &&
           spoken.find("小红 666 40%") != std::string::npos;
  }, 5s)) << testsupport::SpokenTexts(dir_);
  EXPECT_EQ(testsupport::SpokenTexts(dir_).find("目标是"), std::string::npos) << "the service's words were repeated";

  // Three words, three ratings; the huge comment reached the service cut. The third word is asked
  // for after the hit that the overlays showed last.
  EXPECT_TRUE(overlay_test::WaitUntil([&] { return stub.Requests().size() >= 6; }, 5s));
  const auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(testsupport::QuestionOf(requests[0]), logic::kWordPrompt);
  EXPECT_EQ(testsupport::QuestionOf(requests[3]), std::string(logic::kMaxGuessCharsSent, 'x') + " 香蕉" + logic::kSimilarityPrompt);
  for (const auto& r : requests) EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kKey);

  const auto page = testsupport::HttpGet(testsupport::kDiagnosticPort, "/debug/pprof/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("chat-completion key</th><td>set"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find(kKey), std::string::npos);
  EXPECT_EQ(page.body.find("香蕉"), std::string::npos) << "the word is on the diagnostics page";
  EXPECT_NE(main_->Stdout().find("DeepSeek: 苹果\n\n"), std::string::npos) << main_->Stdout();
  EXPECT_EQ(main_->Stdout().find(kKey), std::string::npos);
  EXPECT_EQ(main_->Stderr().find(kKey), std::string::npos);
  EXPECT_TRUE(main_->Running()) << main_->Stderr();
}
