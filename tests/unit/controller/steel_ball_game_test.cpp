// The steel-ball game in process on the manual clock: a control message releases all the
// player's plays, one execution every 10 s, and the entry leaves after the last; a second
// control message adds nothing; a full key queue never holds the game lock; registrations,
// supporters and bad numbers.
#include "controller/logic/steel_ball_game.h"

#include <atomic>
#include <limits>

#include "controller/logic/QueuingGameplay.h"
#include "tests/unit/controller/queue_games_fixture.h"

using namespace logic;
using namespace queue_games_test;
using namespace std::chrono_literals;

namespace {

class SteelBallGameTest : public QueueGamesTest {
 protected:
  void SetUp() override {
    QueueGamesTest::SetUp();
    auto& game = app::MutableSettingModel().MQTT.SteelBallGame;
    game.RegistrationMsgs = {Record("like", "", "BALL", 5, 1), Record("gift", "火箭", "BALL", 5, 3, 1)};
    game.ControlMsgs = {Record("comment", "发射", "FIRE", 0, 0)};
    game.FacilitateMsg = {Record("gift", "加油鸭", "", 0, 2), Record("like", "", "", 0, 1)};
  }
  void Send(const model::MqttMsgModel& m) {
    SteelBallGameMsg(m);
    Settle();
  }
  // The viewer registers by gift and the operator selects them.
  void Choose(const std::string& oid, std::int64_t frequency = 1) {
    Send(Msg("gift", "火箭", oid, frequency));
    QueuingGameplayAdminMsg(kAdminSelectPlayer, 0, "", "", oid, 0, 0, 0);
    ASSERT_EQ(Current().Oid, oid);
  }
  void StartExecutor() {
    ASSERT_TRUE(common::spawn([keys = keys_] { RunSteelBallExecutor(*keys); }));
    ++baseline_;  // the executor waits for keys for the whole test
  }
  std::vector<Execution> Executions() { return rec_.Get(rec_.executions); }
};

TEST_F(SteelBallGameTest, OneControlMessagePlaysEveryPlayTenSecondsApart) {
  StartExecutor();
  Choose("p");
  ASSERT_EQ(Current().ExcKey.ExcKeyMaxCount, 3);
  const auto start = common::Clock::now();
  Send(Msg("comment", "发射", "p"));
  for (std::size_t played = 1; played <= 3; ++played) {
    ASSERT_TRUE(WaitUntil([&] { return Executions().size() == played; }));
    ASSERT_TRUE(common::Clock::AwaitWaiters(1));
    common::Clock::Advance(kSteelBallPlayGap);
  }
  Settle();
  const auto runs = Executions();
  ASSERT_EQ(runs.size(), 3u);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].key, "FIRE");
    EXPECT_EQ(runs[i].at - start, static_cast<int>(i) * kSteelBallPlayGap);
  }
  EXPECT_TRUE(Queue().empty()) << "the entry leaves after the last play";
  ASSERT_TRUE(WaitUntil([&] { return rec_.Datas(kPlayedMsgType).size() == 3; }));
  const auto played = rec_.Datas(kPlayedMsgType);
  EXPECT_EQ(played.back().at("ExcKeyCount"), 3);
  EXPECT_EQ(played.back().at("WaitExcKeyCount"), 3);
  EXPECT_EQ(played.front().at("ExcKeyCount"), 1);
  EXPECT_EQ(Current().Oid, "p") << "the player stays current until the operator picks the next";
}

TEST_F(SteelBallGameTest, ASecondControlMessageAddsNothingOnceEveryPlayIsQueued) {
  Choose("p");
  Send(Msg("comment", "发射", "p"));
  Send(Msg("comment", "发射", "p"));
  EXPECT_EQ(keys_->size(), 3u);
  EXPECT_EQ(Current().WaitExcKeyCount, 3);
  // The player's own gift adds plays, which the next control message queues.
  Send(Msg("gift", "火箭", "p", 2));
  EXPECT_EQ(Current().ExcKey.ExcKeyMaxCount, 3 + 2 * 3);
  Send(Msg("comment", "发射", "p"));
  EXPECT_EQ(keys_->size(), 9u);
  Send(Msg("comment", "发射", "q"));  // not the current player
  EXPECT_EQ(keys_->size(), 9u);
}

TEST_F(SteelBallGameTest, AFullKeyQueueNeverHoldsTheGameLock) {
  keys_ = std::make_shared<common::Chan<std::string>>(1);
  Choose("p");
  SteelBallGameMsg(Msg("comment", "发射", "p"));
  ASSERT_TRUE(WaitUntil([&] { return keys_->size() == 1 && Current().WaitExcKeyCount == 2; }));
  // The feeding task now waits for room for the second key; the operator is not held up.
  std::atomic<bool> done{false};
  ASSERT_TRUE(common::spawn([&] {
    QueuingGameplayAdminMsg(kAdminAddPlay, 0, "New", "", "n", 0, 0, 0);
    done = true;
  }));
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, overlay_test::Millis(3000)));
  EXPECT_EQ(Queue().back(), "n:0");
  // Room for one more key lets the feeding go on.
  ASSERT_TRUE(keys_->take());
  EXPECT_TRUE(WaitUntil([&] { return Current().WaitExcKeyCount == 3; }));
}

// The operator picks the next player while the last one's plays still wait in the key queue:
// they are not the new player's, who gets exactly the plays they were allowed.
TEST_F(SteelBallGameTest, PlaysQueuedForTheLastPlayerNeverCountAgainstTheNext) {
  Choose("p");
  Send(Msg("gift", "火箭", "p", 1));  // p's entry now holds 6 plays
  QueuingGameplayAdminMsg(kAdminSelectPlayer, 0, "", "", "p", 0, 0, 0);
  Send(Msg("comment", "发射", "p"));
  ASSERT_EQ(keys_->size(), 6u);
  Choose("q");  // 3 plays
  Send(Msg("comment", "发射", "q"));
  StartExecutor();
  // Nine keys wait; the executor runs every play it may, 10 s apart, until it waits for keys.
  for (int gap = 0; gap < 12 && common::Clock::AwaitWaiters(1, overlay_test::Millis(500)); ++gap)
    common::Clock::Advance(kSteelBallPlayGap);
  Settle();
  EXPECT_EQ(Executions().size(), 3u);
  const model::User q = Current();
  EXPECT_EQ(q.ExcKeyCount, 3);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Datas(kPlayedMsgType).size() == 3; }));
  for (const auto& played : rec_.Datas(kPlayedMsgType))
    EXPECT_LE(played.at("ExcKeyCount").as_int64(), played.at("ExcKey").at("ExcKeyMaxCount").as_int64());
  EXPECT_EQ(Queue(), (std::vector<std::string>{"p:6"})) << "q's entry left after q's last play";
}

TEST_F(SteelBallGameTest, RegistrationsTopUpAndALikeOfAQueuedViewerEndsTheMessage) {
  Send(Msg("like", "", "a"));
  Send(Msg("gift", "火箭", "a", 1));
  Send(Msg("like", "", "a"));  // already queued: nothing, not even as a supporter
  EXPECT_EQ(Queue(), (std::vector<std::string>{"a:4"}));
  EXPECT_EQ(FacilitateList.size(), 1u) << "the first like also made a supporter";
  Send(Msg("gift", "火箭", "b", -4));
  Send(Msg("gift", "火箭", "b", std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(Queue(), (std::vector<std::string>{"a:4", "b:6"}));
}

TEST_F(SteelBallGameTest, SupportersCollectPlaysAndLikesStopAtTheLimit) {
  Send(Msg("gift", "加油鸭", "s"));
  Send(Msg("gift", "加油鸭", "s"));
  {
    std::lock_guard player(CurUser.mu);
    ASSERT_EQ(FacilitateList.size(), 1u);
    EXPECT_EQ(FacilitateList[0].ExcKey.ExcKeyMaxCount, 4);
  }
  ASSERT_TRUE(WaitUntil([&] { return rec_.Datas(kSupportersMsgType).size() == 2; }));
  EXPECT_EQ(rec_.Datas(kSupportersMsgType).back().as_array().size(), 1u);

  for (int i = 0; i < 12; ++i) Send(Msg("like", "", ""));  // nobody: ignored
  app::MutableSettingModel().MQTT.SteelBallGame.RegistrationMsgs.clear();  // supporters only
  for (int i = 0; i < 12; ++i) Send(Msg("like", "", "f" + std::to_string(i)));
  std::lock_guard player(CurUser.mu);
  EXPECT_EQ(FacilitateList.size(), 11u) << "likes join while at most 10 support";
}

}  // namespace
