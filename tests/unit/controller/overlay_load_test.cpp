// The overlay server under bad input and load: broken frames and vanished peers end only their
// own connection, a peer that stopped reading is dropped, a flood of commands is held to a few in
// flight without losing any, the caps refuse connections beyond them, reads and writes on one
// connection overlap safely, and hundreds of connections take no threads and leave nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "tests/unit/controller/overlay_test_beast.h"
#include "tests/unit/controller/overlay_test_client.h"
#include "tests/unit/controller/overlay_test_server.h"

using namespace logic;

namespace {

using namespace overlay_test;

long ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The overlay still serves: a new broadcast reaches `witness`, and its commands still run.
void ExpectStillServing(TestOverlay& overlay, OverlayClient& witness, const std::string& tag) {
  overlay.source->put(tag);
  auto got = witness.Next();
  ASSERT_TRUE(got) << tag;
  EXPECT_EQ(got->text, tag);
  ASSERT_FALSE(witness.Send(R"({"DataType":5})"));
  auto command = overlay.commands->take_for(Millis(3000));
  ASSERT_TRUE(command) << tag;
  EXPECT_EQ(command->DataType, 5);
}

TEST(OverlayBadInput, BrokenFramesAndVanishedPeersEndOnlyTheirOwnConnection) {
  struct Case {
    const char* name;
    std::function<void(OverlayClient&)> act;
    bool ends;  // the server drops the connection; otherwise the message counts as a command
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 in a text frame", [](OverlayClient& c) { c.Send("{\"Nickname\":\"\xff\xfe\"}"); }, true},
      {"message over 1 MiB", [](OverlayClient& c) { c.Send(std::string(kMaxIncomingMessage + 1, ' ')); }, true},
      {"vanishes without a close", [](OverlayClient& c) { c.Vanish(); }, true},
      {"binary garbage", [](OverlayClient& c) { c.Send(std::string("\x00\x01\xff\x7f", 4), true); }, false},
      {"exactly 1 MiB", [](OverlayClient& c) {
         std::string padded = R"({"DataType":3})";
         padded.resize(kMaxIncomingMessage, ' ');
         c.Send(padded);
       }, false},
  };
  TestOverlay overlay;
  OverlayClient witness("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = overlay.server->CommandsDispatched();
    {
      OverlayClient bad("127.0.0.1", overlay.port);
      ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 2; }));
      c.act(bad);
      if (c.ends) {
        EXPECT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
        EXPECT_EQ(overlay.server->CommandsDispatched(), before);
      } else {
        EXPECT_TRUE(overlay.commands->take_for(Millis(3000)));
        EXPECT_EQ(overlay.Listed(), 2u);
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
    ExpectStillServing(overlay, witness, c.name);
  }
}

TEST(OverlayBadInput, PeerThatStopsReadingIsDroppedAndTheBroadcastGoesOn) {
  TestOverlay overlay(ConnectionTimeouts{Millis(1000), Millis(600)});
  OverlayClient hung("127.0.0.1", overlay.port, "", /*reading=*/false);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
  OverlayClient reader("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 2; }));

  // The hung peer never answers the keep-alive ping; the reading one does, so it stays.
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }, Millis(5000)));
  EXPECT_EQ(overlay.server->Connections()[0]->Peer().port(), reader.Local().port());
  std::this_thread::sleep_for(Millis(1500));  // well past the idle time
  EXPECT_EQ(overlay.Listed(), 1u);
  ExpectStillServing(overlay, reader, "after the hung peer");
}

// A sink that holds every command until released, as a queue game stuck on a lock would.
struct HeldSink {
  std::atomic<int> running{0};
  common::Signal release;
  common::Chan<Command> done{1 << 12};
};

TEST(OverlayFlood, CommandsInFlightAreBoundedAndNoneIsLost) {
  struct Case {
    const char* name;
    std::size_t message_bytes;
    int messages;
    int in_flight;  // what the connection lets run before it stops reading
  };
  const std::vector<Case> cases = {
      {"small commands: the count bounds them", 20, 60, static_cast<int>(kCommandsInFlight)},
      {"large commands: the bytes bound them", kMaxIncomingBytesHeld / 2 + 1, 6, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<HeldSink>();
    TestOverlay overlay({}, {}, [held](const Command& command) {
      ++held->running;
      held->release.wait_for(std::chrono::seconds(30));
      --held->running;
      held->done.put(command);
    });
    OverlayClient client("127.0.0.1", overlay.port);
    // Sent from a thread of its own: once the server stops reading, the socket buffers fill and
    // the sender waits, which is the point.
    std::thread sender([&] {
      for (int i = 0; i < c.messages; ++i) {
        std::string message = R"({"DataValue":)" + std::to_string(i) + "}";
        message.resize(std::max(message.size(), c.message_bytes), ' ');
        client.Send(message);
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return held->running == c.in_flight; }));
    // Nothing more is read while the sink holds them: a wrong gate would dispatch more by now.
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(held->running, c.in_flight);
    EXPECT_EQ(overlay.server->CommandsDispatched(), static_cast<std::uint64_t>(c.in_flight));

    held->release.fire();
    sender.join();
    std::vector<bool> seen(c.messages);
    for (int i = 0; i < c.messages; ++i) {
      auto command = held->done.take_for(Millis(5000));
      ASSERT_TRUE(command) << "command " << i << " of " << c.messages;
      seen.at(command->DataValue) = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), c.messages);
  }
}

// The HTTP status an overlay's upgrade request gets (101 when it is let in; it then leaves).
unsigned UpgradeStatus(const std::string& host, unsigned short port) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address(host), port});
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, host, "/ws", ec);
  return res.result_int();
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(OverlayCaps, BeyondTheTotalCapUpgradesAreRefusedWithOneLogLine) {
  TestOverlay overlay({}, OverlayLimits{.max_connections = 2, .max_per_address = 1});
  // Loopback overlays are exempt from the per-address cap, not from the total.
  OverlayClient a("127.0.0.1", overlay.port);
  OverlayClient b("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 2; }));

  testing::internal::CaptureStderr();
  EXPECT_EQ(UpgradeStatus("127.0.0.1", overlay.port), 503u);
  EXPECT_EQ(UpgradeStatus("127.0.0.1", overlay.port), 503u);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "refused with 503"), 1u) << log;
  EXPECT_NE(log.find("overlay connections full (2 open)"), std::string::npos) << log;
  EXPECT_EQ(overlay.server->ConnectionsRefused(), 2u);
  EXPECT_EQ(overlay.Listed(), 2u);

  b.Close();  // a place comes free
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
  OverlayClient c("127.0.0.1", overlay.port);
  EXPECT_TRUE(WaitUntil([&] { return overlay.Listed() == 2; }));
}

TEST(OverlayCaps, OneAddressFromTheNetworkGetsOnlyItsShare) {
  auto address = NonLoopbackIPv4();
  if (!address) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  TestOverlay overlay({}, OverlayLimits{.max_connections = 4, .max_per_address = 2});
  OverlayClient r1(*address, overlay.port);
  OverlayClient r2(*address, overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 2; }));
  testing::internal::CaptureStderr();
  EXPECT_EQ(UpgradeStatus(*address, overlay.port), 503u);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("overlay connection from " + *address + " refused with 503: too many overlay connections from "
                     "this address (2 open)"),
            std::string::npos)
      << log;
  // The rest of the places stay open to others.
  OverlayClient local("127.0.0.1", overlay.port);
  EXPECT_TRUE(WaitUntil([&] { return overlay.Listed() == 3; }));
  overlay.source->put("still served");
  auto got = r1.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "still served");
}

TEST(OverlayLoad, ReadsAndWritesOverlapOnOneConnection) {
  constexpr int kMessages = 2000;
  TestOverlay overlay;
  OverlayClient client("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
  common::Clock::set_speed(10000);  // the broadcast pause shrinks to 20 us
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) overlay.source->put(std::to_string(i));
  });
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_FALSE(client.Send(R"({"DataType":0,"DataValue":)" + std::to_string(i) + "}"));
  }
  producer.join();
  for (int i = 0; i < kMessages; ++i) {
    auto got = client.Next();
    ASSERT_TRUE(got) << "message " << i;
    ASSERT_EQ(got->text, std::to_string(i));
  }
  common::Clock::set_speed(1);
  std::vector<bool> seen(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    auto command = overlay.commands->take_for(Millis(3000));
    ASSERT_TRUE(command) << "command " << i;
    ASSERT_GE(command->DataValue, 0);
    ASSERT_LT(command->DataValue, kMessages);
    seen[command->DataValue] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kMessages);
}

TEST(OverlayLoad, FiveHundredConnectionsTakeNoThreadsAndLeaveNothingBehind) {
  constexpr std::size_t kConnections = 500;
  TestOverlay overlay;
  // Only this overlay's accept and broadcast tasks run once earlier tests' tasks have ended.
  const std::size_t baseline = 2;
  ASSERT_TRUE(WaitUntil([&] { return common::pool_stats().running() == baseline; }));
  const long threads_before = ProcStatus("Threads"), rss_before = ProcStatus("VmRSS");

  asio::io_context ioc;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients;
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), overlay.port);
  for (std::size_t i = 0; i < kConnections; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect(server);
    ws->handshake("127.0.0.1", "/ws");
    clients.push_back(std::move(ws));
  }
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == kConnections; }, Millis(20000)));
  // Connections cost memory, not threads: no task or thread was added for them.
  const long threads_peak = ProcStatus("Threads"), rss_peak = ProcStatus("VmRSS");
  EXPECT_EQ(common::pool_stats().running(), baseline);
  EXPECT_LE(threads_peak, threads_before);
  std::vector<std::weak_ptr<Connection>> served;
  for (const auto& conn : overlay.server->Connections()) served.push_back(conn);

  // Half leave politely, half just drop the TCP connection.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    beast::error_code ignored;
    if (i % 2 == 0) clients[i]->close(websocket::close_code::going_away, ignored);
    else clients[i]->next_layer().close(ignored);
  }
  clients.clear();
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 0; }, Millis(20000)));
  EXPECT_TRUE(WaitUntil([&] { return common::pool_stats().running() == baseline; }, Millis(20000)))
      << "running tasks " << common::pool_stats().running() << ", before " << baseline;
  EXPECT_TRUE(WaitUntil([&] {
    return std::all_of(served.begin(), served.end(), [](const auto& w) { return w.expired(); });
  }));
  std::cout << "\nthreads before " << threads_before << ", with " << kConnections << " connections " << threads_peak
            << ", after " << ProcStatus("Threads") << " (idle pool threads retire after "
            << common::kIdleRetire.count() << " s); resident KiB before " << rss_before << ", peak " << rss_peak
            << ", after " << ProcStatus("VmRSS") << "\n";

  OverlayClient witness("127.0.0.1", overlay.port);
  ASSERT_TRUE(WaitUntil([&] { return overlay.Listed() == 1; }));
  ExpectStillServing(overlay, witness, "after the crowd");
}

}  // namespace
