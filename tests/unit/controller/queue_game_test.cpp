// The queue game in process (joining, jumping, the play allowance, also under a burst of control
// messages) and the administrator commands sent by a real overlay WebSocket client to the real
// overlay server: positions, next, select and add, search (MsgType 101), viewer adjustments
// that never go below 0, the lever, and a foreign page whose commands change nothing.
#include "controller/logic/QueuingGameplay.h"

#include <atomic>
#include <memory>

#include "tests/unit/controller/overlay_test_server.h"
#include "tests/unit/controller/queue_games_fixture.h"

using namespace logic;
using namespace queue_games_test;
using overlay_test::OverlayClient;
using overlay_test::TestOverlay;

namespace {

// The bare arrays the queue game sends, as "nickname" lists.
std::vector<std::vector<std::string>> Lists(Recorder& rec) {
  std::vector<std::vector<std::string>> out;
  for (const auto& text : rec.Get(rec.overlay)) {
    auto v = boost::json::parse(text);
    if (!v.is_array()) continue;
    std::vector<std::string> names;
    for (const auto& e : v.as_array()) names.emplace_back(e.at("Nickname").as_string());
    out.push_back(names);
  }
  return out;
}

class QueueGameTest : public QueueGamesTest {
 protected:
  void SetUp() override {
    QueueGamesTest::SetUp();
    auto& game = app::MutableSettingModel().MQTT.AutoMsgRegistrationQueueControl;
    game.RegistrationMsg = Record("comment", "排队", "BALL", 10, 3);
    game.JumpingMsg = Record("gift", "火箭", "BALL", 10, 3);
    game.ControlMsg = Record("comment", "发射", "", 0, 0);
  }
  void Send(const model::MqttMsgModel& m) {
    QueuingGameplayMsg(m);
    Settle();
  }
  void MakeCurrent(const std::string& oid, std::int64_t allowed) {
    std::lock_guard player(CurUser.mu);
    CurUser.user.Nickname = "N" + oid;
    CurUser.user.Oid = oid;
    CurUser.user.ExcKey.ExcKey = "BALL";
    CurUser.user.ExcKey.ExcKeyMaxCount = allowed;
  }
};

TEST_F(QueueGameTest, AJumpingViewerIsListedFirst) {
  Send(Msg("comment", "排队", "a"));
  Send(Msg("gift", "火箭", "b"));
  Send(Msg("comment", "排队", "c"));
  ASSERT_TRUE(WaitUntil([&] { return Lists(rec_).size() == 3; }));
  EXPECT_EQ(Lists(rec_)[1], (std::vector<std::string>{"Nb", "Na"}));
  EXPECT_EQ(Lists(rec_)[2], (std::vector<std::string>{"Nb", "Na", "Nc"}));
  // Entries of this game hold the name and the key only.
  EXPECT_EQ(Queue(), (std::vector<std::string>{"Nb:3", "Na:3", "Nc:3"}));
}

TEST_F(QueueGameTest, ThePlayerPlaysTheAllowanceAndHearsTheCountDown) {
  MakeCurrent("p", 3);
  for (int i = 0; i < 4; ++i) Send(Msg("comment", "发射", "p"));
  EXPECT_EQ(rec_.Get(rec_.executions).size(), 3u);
  EXPECT_TRUE(SpeechIs({"还剩2次出球机会", "还剩1次出球机会", "Np出球完毕", "Np出球完毕"}))
      << testing::PrintToString(rec_.Get(rec_.speech));
  EXPECT_EQ(CuurExcKeyMaxCount.load(), 4);
}

TEST_F(QueueGameTest, ABurstOfControlMessagesNeverExceedsTheAllowance) {
  MakeCurrent("p", 3);
  constexpr int kBurst = 64;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(common::spawn([] { QueuingGameplayMsg(Msg("comment", "发射", "p")); }));
  Settle();
  EXPECT_EQ(rec_.Get(rec_.executions).size(), 3u);
  EXPECT_EQ(CuurExcKeyMaxCount.load(), kBurst);
}

TEST_F(QueueGameTest, ControlMessagesOfOthersOrOfNobodyCountNothing) {
  Send(Msg("comment", "发射", ""));  // no player chosen, no name
  MakeCurrent("p", 3);
  Send(Msg("comment", "发射", "q"));
  Send(Msg("comment", "排队 ", "q"));
  EXPECT_EQ(CuurExcKeyMaxCount.load(), 0);
  EXPECT_TRUE(rec_.Get(rec_.executions).empty());
  EXPECT_TRUE(Queue().empty());
}

// ---- Admin commands through a real overlay ----

class AdminCommandTest : public QueueGamesTest {
 protected:
  void SetUp() override {
    QueueGamesTest::SetUp();
    // The overlay server paces its broadcast on the clock; no game step here waits on it.
    common::Clock::set_speed(1);
    overlay_ = std::make_unique<TestOverlay>(overlay_test::ConnectionTimeouts{}, overlay_test::OverlayLimits{},
                                             [ran = ran_](const overlay_test::Command& c) {
                                               QueuingGameplayAdminMsg(c.DataType, c.DataValue, c.Nickname, c.Avatar,
                                                                       c.Oid, c.Score, c.Card, c.OverflowCount);
                                               ++*ran;
                                             });
    // Every message also goes out to the overlays, as in the controller.
    auto actions = *QueueGamesActions();
    actions.announce = [this, source = overlay_->source](const std::string& json) {
      rec_.Add(rec_.overlay, json);
      source->put(json);
    };
    SetQueueGameActions(actions);
    client_ = std::make_unique<OverlayClient>("127.0.0.1", overlay_->port, "http://localhost:8080");
    ASSERT_TRUE(WaitUntil([&] { return overlay_->Listed() == 1; }));
    // The overlay's broadcast and listener tasks run for the whole test.
    baseline_ = common::pool_stats().running();
  }
  void TearDown() override {
    client_.reset();
    QueueGamesTest::TearDown();
    overlay_.reset();
  }
  // Sends one command and waits until it has run.
  void Command(const std::string& json) {
    const auto before = ran_->load();
    ASSERT_FALSE(client_->Send(json));
    ASSERT_TRUE(WaitUntil([&] { return ran_->load() > before; }));
  }
  // The next message of this MsgType the overlay client receives whose Datas pass `wanted`,
  // passing over the others.
  template <class Pred>
  std::optional<boost::json::value> Received(std::int64_t msgType, Pred wanted) {
    while (auto got = client_->Next()) {
      auto v = boost::json::parse(got->text);
      if (v.is_object() && v.at("MsgType").as_int64() == msgType && wanted(v.at("Datas"))) return v.at("Datas");
    }
    return std::nullopt;
  }
  std::optional<boost::json::value> Received(std::int64_t msgType) {
    return Received(msgType, [](const boost::json::value&) { return true; });
  }

  std::shared_ptr<std::atomic<int>> ran_ = std::make_shared<std::atomic<int>>(0);  // commands run
  std::unique_ptr<TestOverlay> overlay_;
  std::unique_ptr<OverlayClient> client_;
};

TEST_F(AdminCommandTest, PositionCommandsActOnlyOnPositionsTheQueueHas) {
  struct Case {
    std::string command;
    std::vector<std::string> queueAfter;
    std::int64_t countAfter;
    bool listSent;
  };
  const std::vector<std::string> three = {"a:1", "b:1", "c:1"};
  const std::vector<Case> cases = {
      {R"({"DataType":0,"DataValue":2})", three, 0, false},
      {R"({"DataType":0,"DataValue":3})", three, 7, false},
      {R"({"DataType":1,"DataValue":1})", {"a:1", "c:1"}, 0, true},
      {R"({"DataType":1,"DataValue":5})", three, 7, true},
      {R"({"DataType":1,"DataValue":-1})", three, 7, true},
      {R"({"DataType":99,"DataValue":0})", three, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SetQueue({Entry("a", 1), Entry("b", 1), Entry("c", 1)});
    CuurExcKeyMaxCount.store(7);
    const auto listsBefore = Lists(rec_).size();
    Command(c.command);
    EXPECT_EQ(Queue(), c.queueAfter);
    EXPECT_EQ(CuurExcKeyMaxCount.load(), c.countAfter);
    EXPECT_TRUE(WaitUntil([&] { return Lists(rec_).size() == listsBefore + (c.listSent ? 1 : 0); }));
  }
}

TEST_F(AdminCommandTest, NextPlayerTakesTheFirstEntryAndAnEmptyQueueClearsThePlayer) {
  SetQueue({Entry("a", 2, 10), Entry("b", 5, 30, "KB")});
  Command(R"({"DataType":3,"Oid":"a"})");
  EXPECT_EQ(Current().Oid, "a");
  EXPECT_EQ(Current().ExcKey.ExcKeyMaxCount, 2);

  Command(R"({"DataType":2})");
  EXPECT_EQ(Queue(), (std::vector<std::string>{"b:5"}));
  EXPECT_EQ(Current().Oid, "b");
  EXPECT_EQ(Current().ExcKey.ExcKey, "KB");
  auto announced = Received(kNewPlayerMsgType);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->at("Nickname"), "Nb");
  EXPECT_TRUE(SpeechIs({"请下一位玩家Nb发送叭叭叭或者小心心参与游戏,进球可获得30积分"}));

  Command(R"({"DataType":2})");
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(Current().Oid, "");
  EXPECT_EQ(Current().ExcKey.ExcKeyMaxCount, 0);
  EXPECT_TRUE(Received(kPointsQueueMsgType, [](const boost::json::value& d) { return d.as_array().empty(); }));
}

TEST_F(AdminCommandTest, AddPlayTopsUpAnEntryOrAddsTheViewer) {
  SetQueue({Entry("a", 2)});
  Command(R"({"DataType":4,"Oid":"a"})");
  Command(R"({"DataType":4,"Oid":"n","Nickname":"New","Avatar":"n.png"})");
  EXPECT_EQ(Queue(), (std::vector<std::string>{"a:3", "n:0"}));
  auto list = Received(kPointsQueueMsgType, [](const boost::json::value& d) { return d.as_array().size() == 2; });
  ASSERT_TRUE(list);
  EXPECT_EQ(list->as_array().back().at("Nickname"), "New");
  EXPECT_TRUE(list->as_array().back().at("ExcKey").at("ExcKeys").as_array().empty());
}

TEST_F(AdminCommandTest, SearchAnswersWithMsgType101AndNullWhenNothingMatches) {
  AddViewer("u1", 10);
  AddViewer("u2", 500);
  AddViewer("x9", 50);
  {
    model::UserInfo other;
    other.Name = "Someone";
    ASSERT_TRUE(db_.BatchUpsertUsers({{"o", other}}).ok());
  }
  Command(R"({"DataType":6,"Nickname":"nu"})");
  auto found = Received(kSearchResultMsgType);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->as_array().size(), 2u);
  EXPECT_EQ(found->as_array()[0].at("user_key"), "u2");
  EXPECT_EQ(found->as_array()[0].at("info").at("score"), 500);
  EXPECT_EQ(found->as_array()[1].at("user_key"), "u1");

  Command(R"({"DataType":6,"Nickname":"nobody by that name"})");
  auto none = Received(kSearchResultMsgType);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
}

TEST_F(AdminCommandTest, AdjustingAViewerNeverTakesAValueBelowZero) {
  AddViewer("v", 30, 4);
  Command(R"({"DataType":7,"Oid":"v","Score":-100,"Card":2,"OverflowCount":-3})");
  model::UserInfo u;
  ASSERT_TRUE(db_.GetUser("v", u).ok());
  EXPECT_EQ(u.Score, 0);
  EXPECT_EQ(u.CardCount, 6);
  EXPECT_EQ(u.BankruptCount, 0);
  Command(R"({"DataType":7,"Oid":"v","Score":25,"OverflowCount":2})");
  Command(R"({"DataType":7,"Oid":"nobody","Score":25})");  // unknown viewer: nothing happens
  ASSERT_TRUE(db_.GetUser("v", u).ok());
  EXPECT_EQ(u.Score, 25);
  EXPECT_EQ(u.BankruptCount, 2);
  EXPECT_FALSE(db_.GetUser("nobody", u).ok());
}

TEST_F(AdminCommandTest, TheLeverIsPulledOnce) {
  Command(R"({"DataType":5})");
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.leverPulls, 1);
}

TEST_F(AdminCommandTest, CommandsOfAForeignPageChangeNothing) {
  AddViewer("v", 30);
  SetQueue({Entry("a", 1), Entry("b", 1)});
  OverlayClient foreign("127.0.0.1", overlay_->port, "https://evil.example");
  ASSERT_TRUE(WaitUntil([&] { return overlay_->Listed() == 2; }));
  for (const char* command : {R"({"DataType":1,"DataValue":0})", R"({"DataType":3,"Oid":"a"})",
                              R"({"DataType":7,"Oid":"v","Score":100000})"})
    ASSERT_FALSE(foreign.Send(command));
  ASSERT_TRUE(WaitUntil([&] { return overlay_->server->CommandsDropped() == 3; }));
  Settle();
  EXPECT_EQ(Queue(), (std::vector<std::string>{"a:1", "b:1"}));
  EXPECT_EQ(Current().Oid, "");
  model::UserInfo u;
  ASSERT_TRUE(db_.GetUser("v", u).ok());
  EXPECT_EQ(u.Score, 30);
  EXPECT_EQ(overlay_->server->CommandsDispatched(), 0u);
}

}  // namespace
