// The overlay server under bad input and load: broken frames and vanished peers end only their
// own connection, a peer that stopped reading is dropped, reads and writes on one connection
// overlap safely, and hundreds of connections leave no task or connection behind.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "tests/unit/controller/overlay_test_client.h"
#include "tests/unit/controller/overlay_test_server.h"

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

TEST(OverlayLoad, FiveHundredConnectionsOpenedAndClosedLeaveNothingBehind) {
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
  // Each connection is served by its handler, read and write tasks.
  EXPECT_TRUE(WaitUntil([&] { return common::pool_stats().running() == baseline + 3 * kConnections; }));
  const long threads_peak = ProcStatus("Threads"), rss_peak = ProcStatus("VmRSS");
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
