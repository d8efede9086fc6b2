// The points game in process: the like limits, top-ups and the priority order of the queue, the
// current player's plays (key run, overlay messages, speech) and the hand-over to the next
// player with the leaderboard's rank, and bad input that must change nothing.
#include "controller/logic/points_game.h"

#include <future>
#include <limits>

#include "tests/unit/controller/queue_games_fixture.h"

using namespace logic;
using namespace queue_games_test;

namespace {

constexpr char kThanks[] = "投币成功,优先加入游戏,进球可获得更高积分";

class PointsGameTest : public QueueGamesTest {
 protected:
  void SetUp() override {
    QueueGamesTest::SetUp();
    auto& game = app::MutableSettingModel().MQTT.PointsGame;
    game.RegistrationMsgs = {Record("like", "", "BALL", 5, 1), Record("gift", "火箭", "BALL2", 20, 3, 1)};
    game.ControlMsgs = {Record("control", "go", "", 0, 0)};
  }
  void Send(const model::MqttMsgModel& m) {
    PointsGameMsg(m);
    Settle();
  }
  std::size_t Executions() { return rec_.Get(rec_.executions).size(); }
};

TEST_F(PointsGameTest, LikeJoinsOnlyWhileTheQueueHoldsAtMostTenAndNotTheViewer) {
  struct Case {
    std::size_t queued;
    bool alreadyIn;
    bool joins;
  };
  for (const Case c : {Case{10, false, true}, Case{11, false, false}, Case{3, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.queued << " queued, viewer in queue: " << c.alreadyIn);
    std::vector<model::QueuingGameplayModel> entries;
    for (std::size_t i = 0; i < c.queued; ++i) entries.push_back(Entry("q" + std::to_string(i), 1, 5, "BALL"));
    if (c.alreadyIn) entries.back().Oid = "v";
    SetQueue(entries);
    {
      std::lock_guard player(CurUser.mu);
      CurUser.user = {};
      CurUser.user.Oid = "q0";
      CurUser.user.ExcKey.ExcKeyMaxCount = 1;  // busy: nobody is called
    }
    const std::size_t before = Queue().size();
    Send(Msg("like", "", "v"));
    EXPECT_EQ(Queue().size(), before + (c.joins ? 1 : 0));
  }
}

TEST_F(PointsGameTest, GiftsJumpAheadOfLikesAndAGiftAgainTopsUpTheEntry) {
  Send(Msg("like", "", "a"));
  Send(Msg("like", "", "b"));
  // The first like made "a" the current player at once; the entry stays in the queue.
  EXPECT_EQ(Current().Oid, "a");
  Send(Msg("gift", "火箭", "c", 1));
  Send(Msg("gift", "火箭", "d", 1));
  Send(Msg("gift", "火箭", "c", 1));
  EXPECT_EQ(Queue(), (std::vector<std::string>{"c:6", "d:3", "a:1", "b:1"}));
  EXPECT_TRUE(SpeechIs({"Na，获得点赞随机赠送一局", "请玩家Na发送叭叭叭或者小心心参与游戏,进球可获得5积分",
                        "Nb，获得点赞随机赠送一局",
                        std::string("玩家Nc") + kThanks, std::string("玩家Nd") + kThanks, std::string("Nc") + kThanks}))
      << testing::PrintToString(rec_.Get(rec_.speech));
  ASSERT_FALSE(rec_.Datas(kPointsQueueMsgType).empty());
  EXPECT_EQ(rec_.Datas(kPointsQueueMsgType).back().as_array().front().at("Oid"), "c");
}

TEST_F(PointsGameTest, TheCurrentPlayersOwnGiftAddsItsCountTimesTheRecordsPlays) {
  SetQueue({Entry("p", 1, 20, "BALL2")});
  Send(Msg("control", "go", "nobody"));  // any message calls the first entry
  ASSERT_EQ(Current().ExcKey.ExcKeyMaxCount, 1);
  Send(Msg("gift", "火箭", "p", 4));
  EXPECT_EQ(Current().ExcKey.ExcKeyMaxCount, 1 + 4 * 3);
  EXPECT_EQ(Queue(), (std::vector<std::string>{"p:4"}));  // the entry gets the record's plays
  ASSERT_FALSE(rec_.Datas(kPlayerChangedMsgType).empty());
  EXPECT_EQ(rec_.Datas(kPlayerChangedMsgType).back().at("ExcKey").at("ExcKeyMaxCount"), 13);
}

TEST_F(PointsGameTest, TheLastPlayRunsTheKeyAndHandsOverToTheNextPlayer) {
  AddViewer("a", 300, 1);
  AddViewer("b", 70, 9);
  SetQueue({Entry("a", 2, 5, "BALL"), Entry("b", 1, 20, "BALL2")});
  Send(Msg("like", "", "zz"));  // the like joins, and "a" is called with its score rank
  ASSERT_EQ(Current().Oid, "a");
  EXPECT_EQ(Current().Score, 300);
  EXPECT_EQ(Current().Rank, 1);

  Send(Msg("control", "go", "b"));  // not the current player
  EXPECT_EQ(Executions(), 0u);
  EXPECT_EQ(CuurExcKeyMaxCount.load(), 0);

  Send(Msg("control", "go", "a"));
  Send(Msg("control", "go", "a"));
  ASSERT_EQ(Executions(), 2u);
  EXPECT_EQ(rec_.Get(rec_.executions)[0].key, "BALL");
  EXPECT_EQ(rec_.Datas(kPlayStartedMsgType).size(), 2u);
  EXPECT_EQ(CuurExcKeyMaxCount.load(), 2);
  EXPECT_EQ(Queue(), (std::vector<std::string>{"b:1", "zz:1"}));
  EXPECT_EQ(Current().Oid, "b");
  EXPECT_EQ(Current().ExcKey.ExcKey, "BALL2");
  EXPECT_EQ(Current().Rank, 1) << "the next player's rank is by cards";
  ASSERT_EQ(rec_.Datas(kNewPlayerMsgType).size(), 2u);
  EXPECT_EQ(rec_.Datas(kNewPlayerMsgType).back().at("Oid"), "b");
  ASSERT_TRUE(WaitUntil([&] { return rec_.Get(rec_.speech).size() == 5; }));
  EXPECT_EQ(rec_.Get(rec_.speech)[2], "Na剩余可玩次数1");
  EXPECT_TRUE(rec_.Get(rec_.speech)[3].starts_with("Na没有可玩次数了"));
  EXPECT_EQ(rec_.Get(rec_.speech)[4], "请下一位玩家Nb发送叭叭叭或者小心心参与游戏,进球可获得20积分");
}

TEST_F(PointsGameTest, BadNumbersNeverTakePlaysBelowZeroOrWrapThem) {
  SetQueue({Entry("p", 1, 20, "BALL2")});
  Send(Msg("control", "go", "x"));
  ASSERT_EQ(Current().Oid, "p");
  Send(Msg("gift", "火箭", "p", -5));
  Send(Msg("gift", "火箭", "p"));  // no relay models: counts as 0
  EXPECT_EQ(Current().ExcKey.ExcKeyMaxCount, 1);
  Send(Msg("gift", "火箭", "p", std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(Current().ExcKey.ExcKeyMaxCount, std::numeric_limits<std::int64_t>::max());
  Send(Msg("gift", "火箭", "p", std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(Current().ExcKey.ExcKeyMaxCount, std::numeric_limits<std::int64_t>::max());
}

TEST_F(PointsGameTest, MessagesOfNobodyOrOfUnknownKindsChangeNothing) {
  app::MutableSettingModel().MQTT.PointsGame.RegistrationMsgs.push_back(Record("", "", "X", 1, 1));
  Send(Msg("like", "", ""));        // no viewer key
  Send(model::MqttMsgModel{});      // what a payload that was not JSON becomes
  Send(Msg("control", "go", ""));   // no current player, no key: not theirs
  Send(Msg("dance", "火箭", "v", 3));
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(Current().Oid, "");
  EXPECT_EQ(CuurExcKeyMaxCount.load(), 0);
  EXPECT_TRUE(rec_.Get(rec_.overlay).empty());
}

// Names and addresses far beyond any platform's, and keys the leaderboard could not hold: the
// lists the overlays receive after every change stay small.
TEST_F(PointsGameTest, AbsurdNamesAreCutAndOverlongViewerKeysJoinNobody) {
  auto gift = Msg("gift", "火箭", "p", 1);
  std::string name;
  for (int i = 0; i < 20000; ++i) name += "名";
  gift.Nickname = name;
  gift.Avatar = "https://img.example/" + std::string(60000, 'a');
  Send(gift);
  Send(Msg("gift", "火箭", std::string(kMaxViewerKeyBytes + 1, 'k'), 1));
  std::lock_guard queue(updateMutex);
  ASSERT_EQ(QueuingGameplayList.size(), 1u);
  const auto& entry = QueuingGameplayList.front();
  EXPECT_EQ(entry.Oid, "p");
  EXPECT_EQ(entry.Nickname, name.substr(0, kMaxKeptNameBytes / 3 * 3)) << "cut between characters";
  EXPECT_EQ(entry.Avatar, "");
}

TEST_F(PointsGameTest, QueueListsSupersededWhileTheOverlaysLagAreSkippedButEventsAreNot) {
  // The overlays take the first message only once released, as a backed-up overlay queue would.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  QueueGameActions lagging = *QueueGamesActions();
  lagging.announce = [record = lagging.announce, released](const std::string& json) {
    released.wait();
    record(json);
  };
  SetQueueGameActions(lagging);
  const std::uint64_t skippedBefore = SupersededQueueGameSnapshots();
  constexpr int kGifts = 6;
  for (int i = 0; i < kGifts; ++i) PointsGameMsg(Msg("gift", "火箭", "g" + std::to_string(i)));
  release.set_value();
  Settle();

  const auto lists = rec_.Datas(kPointsQueueMsgType);
  ASSERT_FALSE(lists.empty());
  EXPECT_LT(lists.size(), static_cast<std::size_t>(kGifts)) << "stale lists were sent";
  EXPECT_GT(SupersededQueueGameSnapshots(), skippedBefore);
  std::vector<std::string> last;
  for (const auto& e : lists.back().as_array()) last.push_back(std::string(e.at("Oid").as_string()) + ":" +
                                                                 std::to_string(e.at("ExcKey").at("ExcKeyMaxCount").as_int64()));
  EXPECT_EQ(last, Queue()) << "the last list shows the queue as it is";
  EXPECT_EQ(rec_.Datas(kNewPlayerMsgType).size(), 1u) << "the one hand-over to g0 is an event and arrives";
}

}  // namespace
