// Routing of live messages to the game handlers, the bounded handler tasks of one source, and the
// decoding of both live message forms under bad input.
#include "controller/logic/live_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/json_codec.h"
#include "controller/model/live_msg_model.h"

using namespace std::chrono_literals;
using logic::LiveDispatcher;
using logic::LiveHandlerKind;

namespace {

// Installs a handler for the test's duration and removes it after.
struct InstalledHandler {
  InstalledHandler(LiveHandlerKind kind, logic::LiveHandler handler) : kind(kind) {
    logic::RegisterLiveHandler(kind, std::move(handler));
  }
  ~InstalledHandler() { logic::RegisterLiveHandler(kind, {}); }
  LiveHandlerKind kind;
};

LiveDispatcher::Route RouteTo(std::optional<LiveHandlerKind> kind) {
  return [kind] { return kind; };
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(LiveRouting, ListEntriesAndSingleSourceFollowTheirTables) {
  struct ListCase {
    std::int64_t msgType, dataSource;
    std::optional<LiveHandlerKind> want;
  };
  for (auto c : {ListCase{4, 1, LiveHandlerKind::PinBallChaoRenLiveMsg}, ListCase{4, 0, LiveHandlerKind::PinBallLiveMsg},
                 ListCase{5, 0, LiveHandlerKind::WaWaLiveMsg}, ListCase{7, 0, LiveHandlerKind::KOLiveMsg},
                 ListCase{4, 2, std::nullopt}, ListCase{5, 1, std::nullopt}, ListCase{7, 1, std::nullopt},
                 ListCase{0, 0, std::nullopt}, ListCase{2, 0, std::nullopt}}) {
    EXPECT_EQ(logic::RouteListEntry(c.msgType, c.dataSource), c.want) << c.msgType << "/" << c.dataSource;
  }
  struct DeviceCase {
    std::int64_t deviceType;
    std::optional<LiveHandlerKind> want;
  };
  for (auto c : {DeviceCase{2, LiveHandlerKind::KOLiveMsgs}, DeviceCase{4, LiveHandlerKind::KOLiveMsgs},
                 DeviceCase{3, LiveHandlerKind::PrintLiveMsgs}, DeviceCase{5, LiveHandlerKind::AIPrintLiveMsgs},
                 DeviceCase{0, std::nullopt}, DeviceCase{1, std::nullopt}, DeviceCase{6, std::nullopt}}) {
    EXPECT_EQ(logic::RouteSingleSource(c.deviceType), c.want) << c.deviceType;
  }
}

TEST(LiveDispatch, MessagesWithoutRouteOrHandlerAreCountedAndDropped) {
  auto unrouted = LiveDispatcher::Create(0, RouteTo(std::nullopt));
  unrouted->Deliver("{}");
  auto unhandled = LiveDispatcher::Create(0, RouteTo(LiveHandlerKind::WaWaLiveMsg));
  unhandled->Deliver("{}");
  unhandled->Deliver("not json");
  for (const auto& [d, n] : {std::pair{unrouted, 1u}, std::pair{unhandled, 2u}}) {
    auto s = d->Stats();
    EXPECT_EQ(s.received, n);
    EXPECT_EQ(s.dropped, n);
    EXPECT_EQ(s.routed, 0u);
  }
}

TEST(LiveDispatch, RoutedMessagesReachTheHandlerWithTheirSourceIndex) {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> got;
  InstalledHandler ko(LiveHandlerKind::KOLiveMsg, [&](const std::string& bytes, int index) {
    std::lock_guard<std::mutex> lock(mu);
    got.emplace_back(bytes, index);
  });
  auto d = LiveDispatcher::Create(3, RouteTo(LiveHandlerKind::KOLiveMsg));
  std::string binary("\x00\xff\xfe", 3);
  d->Deliver(binary);
  d->Deliver("{\"Type\":6}");
  ASSERT_TRUE(WaitFor([&] { return d->Stats().running == 0 && d->Stats().routed == 2; }));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> bytes{got[0].first, got[1].first};
  EXPECT_EQ(bytes, (std::set<std::string>{binary, "{\"Type\":6}"}));
  EXPECT_EQ(got[0].second, 3);
  EXPECT_EQ(got[1].second, 3);
}

// A quick handler runs on the reader itself, in arrival order, and is counted like any other.
TEST(LiveDispatch, QuickHandlersRunOnTheReaderInOrder) {
  std::vector<std::string> got;
  std::vector<std::thread::id> threads;
  logic::RegisterQuickLiveHandler(LiveHandlerKind::KOLiveMsg, [&](const std::string& bytes, int) {
    got.push_back(bytes);
    threads.push_back(std::this_thread::get_id());
  });
  auto d = LiveDispatcher::Create(0, RouteTo(LiveHandlerKind::KOLiveMsg));
  for (int i = 0; i < 5; ++i) d->Deliver(std::to_string(i));
  logic::RegisterLiveHandler(LiveHandlerKind::KOLiveMsg, {});
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(d->Stats().routed, 5u);
  EXPECT_EQ(d->Stats().peakRunning, 0u) << "no handler task was started";
}

// Handlers that block: no more than the cap run, the rest wait in order, a full backlog holds the
// reader, and when the handlers are released every message is handled exactly once.
TEST(LiveDispatch, BlockingHandlersAreCappedAndAFullBacklogHoldsTheReader) {
  constexpr std::size_t kCap = 4, kBacklog = 8, kMessages = 60;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::size_t running = 0, peak = 0;
  std::multiset<int> handled;
  InstalledHandler pinball(LiveHandlerKind::PinBallLiveMsg, [&](const std::string& bytes, int) {
    std::unique_lock<std::mutex> lock(mu);
    peak = std::max(peak, ++running);
    cv.wait(lock, [&] { return open; });
    --running;
    handled.insert(std::stoi(bytes));
  });
  auto d = LiveDispatcher::Create(0, RouteTo(LiveHandlerKind::PinBallLiveMsg), kCap, kBacklog);
  std::atomic<std::size_t> delivered{0};
  std::thread reader([&] {
    for (std::size_t i = 0; i < kMessages; ++i) {
      d->Deliver(std::to_string(i));
      delivered.fetch_add(1);
    }
  });
  // The reader hands over cap + backlog messages, then waits inside the next Deliver.
  ASSERT_TRUE(WaitFor([&] { return d->Stats().backlog == kBacklog; }));
  std::this_thread::sleep_for(50ms);  // room for a reader that wrongly went on
  EXPECT_EQ(delivered.load(), kCap + kBacklog);
  EXPECT_EQ(d->Stats().running, kCap);
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  reader.join();
  ASSERT_TRUE(WaitFor([&] { return d->Stats().running == 0; }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_LE(peak, kCap);
  EXPECT_EQ(d->Stats().peakRunning, kCap);
  ASSERT_EQ(handled.size(), kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) EXPECT_EQ(handled.count(static_cast<int>(i)), 1u) << i;
}

// With one handler task, messages that had to wait are handled in arrival order.
TEST(LiveDispatch, TheBacklogKeepsArrivalOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<int> order;
  InstalledHandler wawa(LiveHandlerKind::WaWaLiveMsg, [&](const std::string& bytes, int) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
    order.push_back(std::stoi(bytes));
  });
  auto d = LiveDispatcher::Create(1, RouteTo(LiveHandlerKind::WaWaLiveMsg), 1, 16);
  for (int i = 0; i < 10; ++i) d->Deliver(std::to_string(i));
  EXPECT_EQ(d->Stats().backlog, 9u);
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return d->Stats().running == 0; }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A pool that refuses every task: the reader runs the handler itself rather than losing the message.
TEST(LiveDispatch, ARefusedTaskRunsInTheReader) {
  std::atomic<int> calls{0};
  InstalledHandler print(LiveHandlerKind::PrintLiveMsgs, [&](const std::string&, int) { calls.fetch_add(1); });
  auto d = LiveDispatcher::Create(-1, RouteTo(LiveHandlerKind::PrintLiveMsgs), 2, 2,
                                  [](std::function<void()>) { return false; });
  for (int i = 0; i < 5; ++i) d->Deliver("x");
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(d->Stats().running, 0u);
}

TEST(LiveMsgDecoding, StandardMessageWithBadFieldsKeepsWhatDecodes) {
  model::LiveMsgModel m;
  std::string text = R"({"platform":"Douyin","Type":6,"Extra":[1,2],"Data":{"GiftName":"玫瑰","GiftCount":"2",)"
                     R"("RoomId":123,"WebRoomId":"abc","User":{"Id":"u1","NickName":"A)"
                     "\xff"  // a byte that is not UTF-8
                     R"( B","Badges":[{"Name":"fan","Level":7}]}}})";
  common::Status st = common::DecodeJson(text, m);
  EXPECT_FALSE(st.ok()) << "GiftCount is a text";
  EXPECT_EQ(m.Platform, "Douyin");
  EXPECT_EQ(m.Type, 6);
  EXPECT_EQ(m.Data.GiftName, "玫瑰");
  EXPECT_EQ(m.Data.GiftCount, 0);
  EXPECT_EQ(m.Data.RoomId.as_int64(), 123);
  EXPECT_EQ(m.Data.WebRoomId.as_string(), "abc");
  EXPECT_EQ(m.Data.User.NickName, "A\xEF\xBF\xBD B");
  ASSERT_EQ(m.Data.User.Badges.size(), 1u);
  EXPECT_EQ(m.Data.User.Badges[0].Level, 7);
}

TEST(LiveMsgDecoding, MalformedAndOversizeMessagesFailCleanly) {
  std::string big = R"({"type":"3","content":")" + std::string(2 << 20, 'x') + "\"}";
  model::ChanRenLiveMsgModel alt;
  ASSERT_TRUE(common::DecodeJson(big, alt).ok());
  EXPECT_EQ(alt.content.size(), std::size_t{2 << 20});
  for (std::string bad : {std::string("not json"), std::string("\x00\x01\xff", 3), std::string(R"({"Type":)"),
                          std::string(200000, '['), big.substr(0, big.size() - 2)}) {
    model::LiveMsgModel m;
    m.Type = 99;
    EXPECT_FALSE(common::DecodeJson(bad, m).ok());
    EXPECT_EQ(m.Type, 99) << "a message that is not JSON leaves the record untouched";
  }
}

TEST(LiveMsgDecoding, AlternativeMessageTakesItsTextsAndIgnoresNumbers) {
  model::ChanRenLiveMsgModel m;
  common::Status st = common::DecodeJson(
      R"({"type":"6","userid":"u2","nick":"Bob","giftName":"玫瑰","giftCount":"1","giftPrice":5})", m);
  EXPECT_FALSE(st.ok()) << "giftPrice must be a text";
  EXPECT_EQ(m.type, "6");
  EXPECT_EQ(m.userid, "u2");
  EXPECT_EQ(m.giftCount, "1");
  EXPECT_EQ(m.giftPrice, "");
}
