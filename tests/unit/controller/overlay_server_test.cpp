// The overlay server with real WebSocket clients: broadcast order and pacing (on the manual
// clock), the connection list, decoding of incoming commands, and which overlays may send
// commands at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "controller/logic/WebSoketService.h"
#include "controller/logic/WebSoketService_Trust.h"
#include "tests/unit/controller/overlay_test_beast.h"
#include "tests/unit/controller/overlay_test_client.h"
#include "tests/unit/controller/overlay_test_server.h"

using namespace logic;

namespace {

using namespace overlay_test;
testing::AssertionResult NextIs(OverlayClient& client, const std::string& text) {
  auto got = client.Next();
  if (!got) return testing::AssertionFailure() << "nothing arrived, expected " << text;
  if (got->text != text) return testing::AssertionFailure() << "got " << got->text << ", expected " << text;
  return testing::AssertionSuccess();
}

// Puts the clock in manual mode for one test; real time again afterwards.
struct ManualClock {
  ManualClock() { common::Clock::SetManual(); }
  ~ManualClock() { common::Clock::set_speed(1); }
  // Waits until the broadcast task sleeps in its pause, then moves time on by `d`.
  static void AdvanceThePause(std::chrono::milliseconds d) {
    ASSERT_TRUE(common::Clock::AwaitWaiters(1)) << "the broadcast is not pausing";
    common::Clock::Advance(d);
  }
};

// Nothing more arrives at `client` for a moment: a message that was due would be there by now.
bool NothingArrives(OverlayClient& client) { return !client.Next(Millis(100)); }

TEST(OverlayBroadcast, ReachesOverlaysInListOrderOnePauseApart) {
  TestOverlay overlay;
  OverlayClient first("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
  OverlayClient second("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 2; }));
  ManualClock clock;

  overlay.source->put(R"({"MsgType":1})");
  overlay.source->put(R"({"MsgType":2})");
  auto a1 = first.Next();
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->text, R"({"MsgType":1})");
  EXPECT_FALSE(a1->binary);
  // The second overlay gets each message one pause after the first, not a moment before.
  clock.AdvanceThePause(kBroadcastPause - Millis(1));
  EXPECT_TRUE(NothingArrives(second));
  clock.AdvanceThePause(Millis(1));
  EXPECT_TRUE(NextIs(second, R"({"MsgType":1})"));
  // The next message starts only after the pause that follows the last overlay.
  EXPECT_TRUE(NothingArrives(first));
  clock.AdvanceThePause(kBroadcastPause);
  EXPECT_TRUE(NextIs(first, R"({"MsgType":2})"));
  clock.AdvanceThePause(kBroadcastPause);
  EXPECT_TRUE(NextIs(second, R"({"MsgType":2})"));
  clock.AdvanceThePause(kBroadcastPause);
}

TEST(OverlayBroadcast, OverlayListedMidBroadcastGetsOnlyLaterMessages) {
  TestOverlay overlay;
  OverlayClient first("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));  // listed in this order
  OverlayClient second("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 2; }));
  ManualClock clock;

  overlay.source->put("one");
  ASSERT_TRUE(first.Next());  // the broadcast now pauses before the second overlay
  OverlayClient late("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 3; }));
  clock.AdvanceThePause(kBroadcastPause);
  EXPECT_TRUE(NextIs(second, "one"));
  clock.AdvanceThePause(kBroadcastPause);

  overlay.source->put("two");
  EXPECT_TRUE(NextIs(first, "two"));
  clock.AdvanceThePause(kBroadcastPause);
  EXPECT_TRUE(NextIs(second, "two"));
  clock.AdvanceThePause(kBroadcastPause);
  EXPECT_TRUE(NextIs(late, "two")) << "the late overlay's first message is the one after it was listed";
  clock.AdvanceThePause(kBroadcastPause);
}

TEST(OverlayBroadcast, WithoutOverlaysMessagesVanishAndProducersGoOn) {
  TestOverlay overlay;
  common::Signal produced;
  std::thread producer([&] {
    for (int i = 0; i < 300; ++i) overlay.source->put("lost " + std::to_string(i));
    produced.fire();
  });
  EXPECT_TRUE(produced.wait_for(std::chrono::seconds(10))) << "producer blocked with no overlay connected";
  producer.join();
  ASSERT_TRUE(WaitUntil([&] { return overlay.source->size() == 0; }));

  OverlayClient client("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
  overlay.source->put("kept");
  EXPECT_TRUE(NextIs(client, "kept"));
}

TEST(OverlayConnections, ClosedTabIsUnlistedAndOthersKeepTheirOrder) {
  TestOverlay overlay;
  testing::internal::CaptureStdout();
  OverlayClient a("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
  OverlayClient b("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 2; }));
  OverlayClient c("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 3; }));
  std::weak_ptr<Connection> closed = overlay.server->Connections()[1];

  b.Close();
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 2; }));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "1\n2\n3\n关闭");

  auto listed = overlay.server->Connections();
  EXPECT_EQ(listed[0]->Peer().port(), a.Local().port());
  EXPECT_EQ(listed[1]->Peer().port(), c.Local().port());
  // Nothing keeps a closed connection alive once its three tasks are done.
  EXPECT_TRUE(WaitUntil([&] { return closed.expired(); }));
}

TEST(OverlayConnections, CloseFromManyTasksEndsTheConnectionOnce) {
  TestOverlay overlay;
  OverlayClient client("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
  auto conn = overlay.server->Connections()[0];

  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) closers.emplace_back([&] { conn->Close(); });
  for (auto& t : closers) t.join();

  EXPECT_TRUE(conn->IsClosed());
  EXPECT_TRUE(client.WaitEnded(Millis(3000)));
  auto status = conn->WriteMessage("after the end");
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "connection is closeed");
  EXPECT_TRUE(WaitUntil([&] { return overlay.Listed() == 0; }));
}

struct CommandCase {
  const char* name;
  std::string frame;
  bool binary;
  Command expected;
  bool reports_failure;
};

TEST(OverlayCommands, EveryMessageReachesTheQueueGameAsDecodedAsItCould) {
  const std::vector<CommandCase> cases = {
      {"two fields", R"({"DataType":1,"DataValue":2})", false, {1, 2, "", "", "", 0, 0, 0}, false},
      {"all fields, keys in any case",
       R"({"datatype":7,"DATAVALUE":0,"nickname":"小明","Avatar":"a.png","OID":"u1","score":-100,"Card":2,"overflowcount":3,"extra":1})",
       false, {7, 0, "小明", "a.png", "u1", -100, 2, 3}, false},
      {"not JSON", "next please", false, {}, true},
      {"wrong type keeps the rest", R"({"DataType":"3","DataValue":4})", false, {0, 4, "", "", "", 0, 0, 0}, true},
      {"binary frame", R"({"DataType":6,"Nickname":"abc"})", true, {6, 0, "abc", "", "", 0, 0, 0}, false},
  };
  TestOverlay overlay;
  OverlayClient client("127.0.0.1", overlay.port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    ASSERT_FALSE(client.Send(c.frame, c.binary));
    auto got = overlay.commands->take_for(Millis(3000));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->DataType, c.expected.DataType);
    EXPECT_EQ(got->DataValue, c.expected.DataValue);
    EXPECT_EQ(got->Nickname, c.expected.Nickname);
    EXPECT_EQ(got->Avatar, c.expected.Avatar);
    EXPECT_EQ(got->Oid, c.expected.Oid);
    EXPECT_EQ(got->Score, c.expected.Score);
    EXPECT_EQ(got->Card, c.expected.Card);
    EXPECT_EQ(got->OverflowCount, c.expected.OverflowCount);
    EXPECT_EQ(out.find("解析失败") != std::string::npos, c.reports_failure) << out;
  }
}

TEST(OverlayCommands, LoggedCommandsAreClippedAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"short", 256, "short"},
      {std::string(256, 'x'), 256, std::string(256, 'x')},
      {std::string(257, 'x'), 256, std::string(256, 'x') + "... (257 bytes)"},
      {"ab小明", 3, "ab... (8 bytes)"},  // "小" would be cut after its first byte
      {"ab小明", 5, "ab小... (8 bytes)"},
      {"ab小明", 6, "ab小... (8 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClipCommandForLog(c.text, c.limit), c.expected) << c.text;
}

TEST(OverlayCommands, ForeignPagesStillGetBroadcastsButTheirCommandsAreDropped) {
  TestOverlay overlay;
  OverlayClient foreign("127.0.0.1", overlay.port, "http://evil.example");
  OverlayClient lookalike("127.0.0.1", overlay.port, "http://localhost.evil.example");
  OverlayClient local("127.0.0.1", overlay.port, "http://localhost:8080");
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 3; }));

  ASSERT_FALSE(foreign.Send(R"({"DataType":7,"Oid":"u1","Score":100000})"));
  ASSERT_FALSE(lookalike.Send(R"({"DataType":7,"Oid":"u1","Score":100000})"));
  ASSERT_TRUE(WaitUntil([&] { return overlay.server->CommandsDropped() == 2; }));
  ASSERT_FALSE(local.Send(R"({"DataType":2})"));
  auto got = overlay.commands->take_for(Millis(3000));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DataType, 2);
  EXPECT_EQ(overlay.server->CommandsDispatched(), 1u);

  overlay.source->put("for everyone");
  EXPECT_TRUE(NextIs(foreign, "for everyone"));
  EXPECT_TRUE(NextIs(lookalike, "for everyone"));
  EXPECT_TRUE(NextIs(local, "for everyone"));
}

TEST(OverlayCommands, PeersFromTheNetworkCannotSendCommands) {
  auto address = NonLoopbackIPv4();
  if (!address) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  TestOverlay overlay;
  OverlayClient remote(*address, overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
  ASSERT_FALSE(remote.Send(R"({"DataType":1})"));
  EXPECT_TRUE(WaitUntil([&] { return overlay.server->CommandsDropped() == 1; }));
  EXPECT_EQ(overlay.server->CommandsDispatched(), 0u);
  overlay.source->put("still served");
  EXPECT_TRUE(NextIs(remote, "still served"));
}

TEST(OverlayTrust, LocalOriginsAndPeers) {
  struct Case {
    const char* origin;
    bool local;
  };
  const std::vector<Case> origins = {
      {"null", true},
      {"NULL", true},
      {"file://", true},
      {"http://localhost", true},
      {"https://localhost:5173", true},
      {"HTTP://LocalHost:80", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:3000", true},
      {"http://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost:80@evil.example", false},
      {"http://localhost/", false},
      {"http://localhost:", false},
      {"http://localhost:123456", false},
      {"http://127.0.0.2", false},
      {"ws://localhost", false},
      {"file://evil.example", false},
      {"chrome-extension://abc", false},
      {"", false},
  };
  for (const auto& c : origins) EXPECT_EQ(IsLocalOrigin(c.origin), c.local) << c.origin;

  using boost::asio::ip::make_address;
  EXPECT_TRUE(IsLoopbackPeer(make_address("127.0.0.1")));
  EXPECT_TRUE(IsLoopbackPeer(make_address("127.3.2.1")));
  EXPECT_TRUE(IsLoopbackPeer(make_address("::1")));
  EXPECT_TRUE(IsLoopbackPeer(make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(IsLoopbackPeer(make_address("192.168.1.5")));
  EXPECT_FALSE(IsLoopbackPeer(make_address("::ffff:10.0.0.1")));
  EXPECT_FALSE(IsLoopbackPeer(make_address("fe80::1")));

  common::HttpRequest request;
  EXPECT_TRUE(IsLocalOverlay(make_address("127.0.0.1"), request));
  EXPECT_FALSE(IsLocalOverlay(make_address("192.168.1.5"), request));
  request.insert(boost::beast::http::field::origin, "http://localhost");
  EXPECT_TRUE(IsLocalOverlay(make_address("127.0.0.1"), request));
  request.insert(boost::beast::http::field::origin, "http://evil.example");
  EXPECT_FALSE(IsLocalOverlay(make_address("127.0.0.1"), request)) << "two Origin headers";
}

}  // namespace
