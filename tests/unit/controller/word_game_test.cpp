// The word game in process against a loopback stand-in for the chat-completion service: counting
// Chinese characters, reading a rating, guesses with characters in place, repeats, remarks and
// similarity ratings (printed and spoken, never the word), a hit that starts the next round, one
// winner among simultaneous right guesses, no winner without a word, the cap on similarity
// requests, a failing service, huge and mixed-script comments, and the word fetcher's retries on
// the manual clock.
#include "controller/logic/word_game.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "controller/app/state.h"
#include "controller/logic/deepseek_client.h"
#include "controller/logic/print_game_sender.h"
#include "tests/support/chat_stub.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace logic;
using namespace std::chrono_literals;
using overlay_test::WaitUntil;
using testsupport::ChatStub;
using testsupport::ChatStubReply;
using testsupport::ChatStubRequest;
using Strings = std::vector<std::string>;

namespace {

std::string Comment(const std::string& nick, const std::string& text, const std::string& avatar = "https://p/a.jpeg") {
  return R"({"Platform":"Douyin","Type":3,"Data":{"Content":)" + boost::json::serialize(boost::json::value(text)) +
         R"(,"User":{"Id":"id-)" + nick + R"(","NickName":")" + nick + R"(","Avatar":")" + avatar + R"("}}})";
}

Strings TakePrintJobs() {
  Strings jobs;
  while (auto job = app::chanPrintMsgs.try_take()) {
    const auto* text = job->Datas.if_string();
    jobs.push_back(std::to_string(job->MsgType) + ":" + (text ? std::string(text->data(), text->size()) : "?"));
  }
  return jobs;
}

class WordGameTest : public testing::Test {
 protected:
  void SetUp() override {
    WordGameActions actions;
    actions.speak = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      spoken_.push_back(text);
    };
    actions.replied = [this](const WordGameReply& reply) {
      std::lock_guard<std::mutex> lock(mu_);
      replies_.push_back(reply.text);
    };
    SetWordGameActions(actions);
    ResetWordGame("苹果");
    TakePrintJobs();
  }
  void TearDown() override {
    SetWordGameActions(WordGameActions::Real());
    SetDeepSeekClientInstance(nullptr);
    ResetWordGame("");
    TakePrintJobs();
  }
  void UseStub(const ChatStub& stub) {
    DeepSeekOptions options;
    options.baseURL = stub.BaseUrl();
    options.apiKey = "sk-unit";
    options.timeout = 5s;
    SetDeepSeekClientInstance(std::make_shared<DeepSeekClient>(options));
  }
  // Handles one comment and returns the reply it came to (also checked to be what was spoken).
  std::string Guess(const std::string& nick, const std::string& text) {
    const std::size_t before = Replies().size();
    AIPrintLiveMsgs(Comment(nick, text));
    Strings replies = Replies();
    EXPECT_EQ(replies.size(), before + 1);
    const std::string reply = replies.empty() ? "" : replies.back();
    if (!reply.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return Spoke(reply); })) << reply;
    }
    return reply;
  }
  Strings Replies() {
    std::lock_guard<std::mutex> lock(mu_);
    return replies_;
  }
  Strings Spoken() {
    std::lock_guard<std::mutex> lock(mu_);
    return spoken_;
  }
  bool Spoke(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(spoken_.begin(), spoken_.end(), text) != spoken_.end();
  }

  std::mutex mu_;
  Strings spoken_;   // guarded by mu_
  Strings replies_;  // guarded by mu_
};

ChatStub::Answer Status500() {
  return [](const ChatStubRequest&) {
    ChatStubReply r;
    r.status = 500;
    r.reason = "Internal Server Error";
    r.body = R"({"error":{"message":"down","type":"server_error","code":"500"}})";
    return r;
  };
}

}  // namespace

TEST(WordGameText, CountChineseCountsTheIdeographBlocks) {
  const std::vector<std::pair<std::string, std::int64_t>> cases{
      {"苹果", 2}, {"666", 0}, {"a苹b果c", 2}, {"\xF0\xA0\x80\x80", 1} /* U+20000 */, {"㐀", 1} /* U+3400 */,
      {"\xF0\xB0\x80\x80", 1} /* U+30000 */, {"，。！", 0}, {"😀🍎", 0}, {"\xFF\xFE\xE8\x8B", 0}, {"", 0},
      {"一二三四五", 5}};
  for (const auto& [text, want] : cases) EXPECT_EQ(CountChinese(text), want) << text;
}

TEST(WordGameText, OnlyTheFirstNumberUpToAHundredIsARating) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases{
      {"85%", 85}, {"相似度约为35%", 35}, {"０９％", 9}, {"100", 100}, {"相似度：85.5%", 85}, {"20%-30%", 20},
      {"0%", 0}, {"150%", std::nullopt}, {"苹果", std::nullopt}, {"", std::nullopt},
      {"99999999999999999999999%", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(SimilarityPercent(text), want) << text;
}

TEST_F(WordGameTest, GuessesAreAnsweredAndTheWordIsNeverRepeatedBack) {
  // A service that names the word in its rating, as a crafted guess might make it do.
  ChatStub stub(testsupport::WordGameAnswers({"香蕉"}, "苹果和它的相似度为10%，答案是苹果"));
  UseStub(stub);

  EXPECT_EQ(Guess("小安", "苹方"), "小安 猜的 苹方猜对了1个字");
  EXPECT_EQ(Guess("小白", "苹方"), "小白 猜的 苹方 本轮已经有人猜过");
  EXPECT_EQ(Guess("小红", "一二三四五"), "小红 说 一二三四五");  // a remark, not a guess
  EXPECT_EQ(stub.RequestCount(), 0u);

  EXPECT_EQ(Guess("小黑", "666"), "小黑 666 10%");
  EXPECT_EQ(Guess("小绿", "😀香"), "小绿 😀香 10%");
  const std::string huge(1 << 20, 'z');
  EXPECT_EQ(Guess("小紫", huge), "小紫 " + huge + " 10%");
  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(testsupport::QuestionOf(requests[0]), "666 苹果 判断这两个词语的相似度,不用分析,直接回复百分比");
  EXPECT_EQ(testsupport::QuestionOf(requests[2]), std::string(kMaxGuessCharsSent, 'z') + " 苹果" + kSimilarityPrompt);

  const Strings jobs = TakePrintJobs();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0], "0:小安 猜的 苹方猜对了1个字");
  EXPECT_EQ(jobs[1], "0:小黑 666 10%");
  EXPECT_EQ(jobs[3].size(), 2 + kMaxPrintData);  // the huge comment's line is cut
  for (const auto& text : Spoken()) EXPECT_EQ(text.find("苹果"), std::string::npos) << text;
  for (const auto& job : jobs) EXPECT_EQ(job.find("苹果"), std::string::npos) << job;
  EXPECT_EQ(CurrentWord(), "苹果");
}

TEST_F(WordGameTest, TheExactWordWinsAndStartsANewRound) {
  ChatStub stub(testsupport::WordGameAnswers({"香蕉 。"}));
  UseStub(stub);
  EXPECT_EQ(Guess("小安", "苹方"), "小安 猜的 苹方猜对了1个字");
  TakePrintJobs();
  const auto hitsBefore = WordGameStatistics().hits;

  EXPECT_EQ(Guess("小白", "苹果"), "恭喜小白 成功猜出词语 苹果 新的目标词语已经生成 一共2个字");
  EXPECT_EQ(TakePrintJobs(), (Strings{"0:恭喜小白 成功猜出词语 苹果", "1:https://p/a.jpeg"}));
  EXPECT_EQ(WordGameStatistics().hits, hitsBefore + 1);
  // The reply becomes the word as it came, spaces and stop included; only that exact text hits.
  EXPECT_EQ(CurrentWord(), "香蕉 。");
  EXPECT_EQ(Guess("小红", "香蕉"), "小红 猜的 香蕉猜对了2个字");
  // The round's guesses were forgotten with the old word.
  EXPECT_EQ(Guess("小黑", "苹方"), "小黑 苹方 35%");
  EXPECT_EQ(testsupport::QuestionOf(stub.Requests().front()), kWordPrompt);
}

TEST_F(WordGameTest, OfSimultaneousRightGuessesOnlyOneWins) {
  ChatStub stub(testsupport::WordGameAnswers({"香蕉"}, "35%", 100ms));
  UseStub(stub);
  std::vector<std::thread> viewers;
  for (int i = 0; i < 16; ++i) viewers.emplace_back([i] { AIPrintLiveMsgs(Comment("v" + std::to_string(i), "苹果")); });
  for (auto& v : viewers) v.join();
  int congratulations = 0;
  for (const auto& reply : Replies()) congratulations += reply.rfind("恭喜", 0) == 0;
  EXPECT_EQ(congratulations, 1);
  Strings jobs = TakePrintJobs();
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const std::string& j) { return j.rfind("1:", 0) == 0; }), 1);
  EXPECT_EQ(CurrentWord(), "香蕉");
}

TEST_F(WordGameTest, WithoutAWordNothingWinsAndNothingIsAsked) {
  ChatStub stub(testsupport::WordGameAnswers({"香蕉"}));
  UseStub(stub);
  ResetWordGame("");
  EXPECT_EQ(Guess("小安", ""), "");
  EXPECT_EQ(Guess("小白", "666"), "");
  EXPECT_EQ(stub.RequestCount(), 0u);
  EXPECT_TRUE(TakePrintJobs().empty());
  EXPECT_EQ(CurrentWord(), "");
}

TEST_F(WordGameTest, GuessesOverTheCapAreAnsweredAtOnceAsFailed) {
  ChatStub stub(testsupport::WordGameAnswers({"香蕉"}, "35%", 1500ms));
  UseStub(stub);
  const auto before = WordGameStatistics();
  const std::size_t extra = 5;
  std::vector<std::thread> viewers;
  std::atomic<int> quick{0};
  for (std::size_t i = 0; i < kMaxSimilarityRequests + extra; ++i) {
    viewers.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      AIPrintLiveMsgs(Comment("v" + std::to_string(i), "guess" + std::to_string(i)));
      if (std::chrono::steady_clock::now() - start < 1s) ++quick;
    });
  }
  for (auto& v : viewers) v.join();
  const auto after = WordGameStatistics();
  EXPECT_EQ(after.similarityRefused - before.similarityRefused, extra);
  EXPECT_EQ(quick.load(), static_cast<int>(extra));
  EXPECT_EQ(after.peakSimilarityInFlight, kMaxSimilarityRequests);
  EXPECT_EQ(after.similarityInFlight, 0u);
  EXPECT_EQ(stub.RequestCount(), kMaxSimilarityRequests);
  const Strings replies = Replies();
  EXPECT_EQ(std::count(replies.begin(), replies.end(), ""), static_cast<long>(extra));
}

TEST_F(WordGameTest, AFailingServiceAnswersNothingAndBreaksNothing) {
  for (const auto& answer : {Status500(), ChatStub::Answer([](const ChatStubRequest&) {
                               ChatStubReply r;
                               r.body = "garbage";
                               return r;
                             }),
                             ChatStub::Answer([](const ChatStubRequest&) {
                               ChatStubReply r;
                               r.hangUp = true;
                               return r;
                             })}) {
    ChatStub stub(answer);
    UseStub(stub);
    ResetWordGame("苹果");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Guess("小安", "666"), "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("错误: ", 0), 0u) << out;
    EXPECT_TRUE(TakePrintJobs().empty());
  }
}

TEST_F(WordGameTest, GreetingsAndThanksAreSpokenNotPrinted) {
  AIPrintLiveMsgs(R"({"Platform":"Douyin","Type":2,"Data":{"User":{"NickName":"小安"}}})");
  AIPrintLiveMsgs(R"({"Platform":"Douyin","Type":6,"Data":{"GiftName":"玫瑰","User":{"Id":"u","NickName":"小白"}}})");
  AIPrintLiveMsgs(R"({"Platform":"Douyin","Type":12,"Data":{"Content":"苹果"}})");
  AIPrintLiveMsgs("not json");
  EXPECT_TRUE(WaitUntil([&] { return Spoke("小安 来了") && Spoke("小白感谢送的玫瑰"); }));
  EXPECT_TRUE(TakePrintJobs().empty());
  EXPECT_EQ(CurrentWord(), "苹果");
}

// A hit while the service is down: the congratulation still comes, and the next word is fetched
// with growing pauses (on the manual clock; the service is real) until the service is back.
TEST_F(WordGameTest, AfterAFailedWordRequestTheFetcherRetriesUntilAWordComes) {
  std::atomic<bool> up{false};
  ChatStub stub([&](const ChatStubRequest& r) { return up ? testsupport::WordGameAnswers({"西瓜"})(r) : Status500()(r); });
  UseStub(stub);
  common::Clock::SetManual();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Guess("小白", "苹果"), "恭喜小白 成功猜出词语 苹果");
  EXPECT_EQ(CurrentWord(), "");
  EXPECT_EQ(Guess("小红", "苹果"), "");  // no word, no winner
  StartWordFetch(0ns);                   // one fetcher at a time: this one is not started
  const std::vector<std::chrono::seconds> pauses{kWordRetryFirst, kWordRetryFirst, 2 * kWordRetryFirst};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    ASSERT_TRUE(common::Clock::AwaitWaiters(1));
    EXPECT_EQ(stub.RequestCount(), i + 1);
    common::Clock::Advance(pauses[i] - 1s);
    EXPECT_EQ(stub.RequestCount(), i + 1) << "asked again before the pause was over";
    if (i + 1 == pauses.size()) up = true;
    common::Clock::Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return stub.RequestCount() == i + 2; }));
  }
  ASSERT_TRUE(WaitUntil([] { return CurrentWord() == "西瓜"; }));
  const std::string out = testing::internal::GetCapturedStdout();
  common::Clock::set_speed(1.0);
  EXPECT_NE(out.find("错误: API错误: down (类型: server_error, 代码: 500)"), std::string::npos) << out;
  EXPECT_NE(out.find("词语生成失败, 5 秒后重试"), std::string::npos) << out;
  EXPECT_NE(out.find("词语生成失败, 10 秒后重试"), std::string::npos) << out;
  EXPECT_NE(out.find("DeepSeek: 西瓜\n\n"), std::string::npos) << out;
  EXPECT_TRUE(WaitUntil([] { return app::chanPrintMsgs.size() == 3; }));
  EXPECT_EQ(TakePrintJobs(), (Strings{"0:恭喜小白 成功猜出词语 苹果", "1:https://p/a.jpeg", "0:已经生成新的词语,目标词语2个字"}));
  EXPECT_EQ(stub.RequestCount(), 4u);
}
