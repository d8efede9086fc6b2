// The reconnecting live-source client against the real simulated live room (run as a child
// process): delivery in order, back-off and the read deadline on the manual clock, each kind of
// break handled once, and dials that cannot hang Close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/task.h"
#include "controller/logic/LiveWebSoket.h"
#include "tests/support/process.h"

using namespace logic;
using common::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// What a client's callbacks reported. Shared with the callback tasks, which may outlive a test.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;  // notified under mu at every report
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  int connected = 0;
  int disconnected = 0;

  // Real-time limit: only a fault makes a wait run this long.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = seconds(10)) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, done);
  }

  void Report(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(mu);
    change();
    cv.notify_all();
  }
};

// For conditions no callback reports: polls, in real time, until `done` or the limit.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

ReconnectingClientOptions OptionsFor(const std::shared_ptr<Recorder>& r) {
  ReconnectingClientOptions o;
  o.onConnected = [r] { r->Report([&] { ++r->connected; }); };
  o.onDisconnected = [r] { r->Report([&] { ++r->disconnected; }); };
  o.onError = [r](const common::Status& e) { r->Report([&] { r->errors.push_back(e.message()); }); };
  o.onMessage = [r](std::string m) { r->Report([&] { r->messages.push_back(std::move(m)); }); };
  return o;
}

// The simulated live room as a child process in a folder of its own.
class Room {
 public:
  // `script` becomes the room's script file; `port` 0 lets the room pick one.
  Room(std::vector<std::string> args, const std::string& script = "", std::uint16_t port = 0)
      : dir_(testsupport::FreshDir("live_room")), args_(std::move(args)), port_(port) {
    if (!script.empty()) {
      testsupport::WriteFile(dir_ / "script.txt", script);
      args_.insert(args_.end(), {"--script", "script.txt"});
    }
    Start();
  }

  void Start() {
    std::vector<std::string> args = args_;
    args.insert(args.end(), {"--port", std::to_string(port_)});
    process_ = std::make_unique<testsupport::ChildProcess>(LIVE_ROOM_BINARY, args, dir_);
    ASSERT_TRUE(process_->WaitForStdout("live room on ")) << process_->Stderr();
    std::string out = process_->Stdout();
    auto colon = out.find(':', out.find("127.0.0.1"));
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(colon + 1)));
  }
  void Kill() { process_->Kill(); }
  bool Printed(const std::string& text) { return process_->WaitForStdout(text); }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> args_;
  std::uint16_t port_;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

// Puts the clock in manual mode before any client waits on it; real time again at the end.
struct ManualClock {
  ManualClock() { Clock::SetManual(); }
  ~ManualClock() { Clock::set_speed(1); }
};

// A client that is closed when the test ends, so none of its tasks reaches the next test.
struct TestClient {
  TestClient(const std::string& url, ReconnectingClientOptions options)
      : client(ReconnectingClient::Create(url, std::move(options))) {}
  ~TestClient() { client->Close(); }
  ReconnectingClient* operator->() { return client.get(); }
  std::shared_ptr<ReconnectingClient> client;
};

const char* kGift =
    R"({"Platform":"Douyin","Type":6,"Data":{"GiftName":"小心心","GiftCount":1,"User":{"Id":"u1","NickName":"安"}}})";
const char* kComment = R"({"type":"3","userid":"u2","nick":"Bob","content":"hello"})";
const char* kLike = R"({"Platform":"Kwai","Type":4,"Data":{"LikeCount":12,"User":{"Id":"u3"}}})";

TEST(ReconnectDelay, DoublesFromTheBaseUpToTheCapWithinAQuarterEitherWay) {
  const milliseconds base = seconds(2);
  const int nominal[] = {2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30};
  for (int attempt = 0; attempt < 11; ++attempt) {
    SCOPED_TRACE(attempt);
    std::chrono::duration<double> n(nominal[attempt]);
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(ReconnectDelay(base, attempt, 0.0)).count(), n.count() * 0.75);
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(ReconnectDelay(base, attempt, 0.5)).count(), n.count());
    EXPECT_NEAR(std::chrono::duration<double>(ReconnectDelay(base, attempt, 0.999999)).count(), n.count() * 1.25, 1e-4);
  }
  // A huge attempt number neither overflows nor passes the cap.
  EXPECT_EQ(ReconnectDelay(base, 1000, 0.5), std::chrono::duration_cast<Clock::duration>(kMaxReconnectDelay));
}

TEST(LiveClient, DeliversTheRoomsEventsInOrderAndClosesNormally) {
  Room room({}, std::string("100 ") + kGift + "\n50 " + kComment + "\n# a pause, then a like\n200\n0 " + kLike + "\n");
  auto r = std::make_shared<Recorder>();
  TestClient client(room.Url(), OptionsFor(r));

  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(r->WaitFor([&] { return r->messages.size() == 3 && r->connected == 1; }));
  EXPECT_EQ(r->messages, (std::vector<std::string>{kGift, kComment, kLike}));
  EXPECT_TRUE(client->Connect().ok()) << "a second Connect while connected does nothing";
  EXPECT_TRUE(client->State().connected);
  EXPECT_EQ(client->State().messages, 3u);

  EXPECT_TRUE(client->Close().ok());
  EXPECT_TRUE(room.Printed("viewer left")) << "the room saw no close";
  ASSERT_TRUE(r->WaitFor([&] { return r->disconnected == 1; }));
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(r->connected, 1);
  EXPECT_TRUE(client->Close().ok()) << "Close is idempotent";
  EXPECT_FALSE(client->Connect().ok()) << "a closed client dials no more";
  EXPECT_TRUE(client->State().closed);
}

// Live tools cut nicknames in the middle of a character. Such a text message arrives as it was
// sent and the session goes on; short, 16-bit and 64-bit frame lengths all stay in step.
TEST(LiveClient, TextMessagesThatAreNotUtf8ArriveAsSentAndKeepTheSession) {
  const std::string cut = R"({"Type":2,"Data":{"User":{"Id":"u9","NickName":")" "\xe5\xb0\x8f\xe5\xae" R"("}}})";
  const std::string big = R"({"Type":3,"Data":{"Content":")" + std::string(70000, 'y') + "\xff\"}}";
  const std::vector<std::string> sent{"\xff", cut, kGift, big, std::string(200, '\xfe'), kComment};
  std::string script;
  for (const auto& m : sent) script += "0 " + m + "\n";
  Room room({}, script);
  auto r = std::make_shared<Recorder>();
  TestClient client(room.Url(), OptionsFor(r));
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(r->WaitFor([&] { return r->messages.size() == sent.size() || r->disconnected > 0; }));
  EXPECT_EQ(r->messages, sent);
  EXPECT_EQ(r->disconnected, 0);
  EXPECT_TRUE(r->errors.empty()) << r->errors[0];
  EXPECT_TRUE(client->State().connected);
}

// A handler that ends the session from inside the read task: no break, no error, no redial.
TEST(LiveClient, CloseFromTheMessageHandlerEndsTheSessionCleanly) {
  Room room({}, std::string("0 ") + kGift + "\n0 " + kComment + "\n");
  auto r = std::make_shared<Recorder>();
  auto options = OptionsFor(r);
  std::weak_ptr<ReconnectingClient> self;
  auto closed = std::make_shared<std::promise<common::Status>>();
  options.onMessage = [r, &self, closed](std::string m) {
    r->Report([&] { r->messages.push_back(m); });
    if (auto client = self.lock()) closed->set_value(client->Close());
  };
  TestClient client(room.Url(), options);
  self = client.client;
  ASSERT_TRUE(client->Connect().ok());
  auto result = closed->get_future();
  ASSERT_EQ(result.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get().ok());
  ASSERT_TRUE(r->WaitFor([&] { return r->disconnected == 1; }));
  EXPECT_TRUE(WaitUntil([] { return common::pool_stats().running() == 0; }));  // the reader has ended
  EXPECT_EQ(r->messages.size(), 1u);
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(client->State().attempt, 0);
}

// A recorded session gives times since its start; at speed 1000 a two-minute session takes 120 ms.
TEST(LiveClient, PlaysARecordedSessionAtSpeedInBinaryFrames) {
  auto dir = testsupport::FreshDir("live_session");
  testsupport::WriteFile(dir / "session.txt", std::string("0 ") + kGift + "\n60000 " + kComment + "\n120000 " + kLike + "\n");
  Room room({"--session", (dir / "session.txt").string(), "--speed", "1000", "--binary"});
  auto r = std::make_shared<Recorder>();
  TestClient client(room.Url(), OptionsFor(r));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(r->WaitFor([&] { return r->messages.size() == 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(120)) << "the session was not paced";
  EXPECT_EQ(r->messages, (std::vector<std::string>{kGift, kComment, kLike}));
}

// A real show recorded from one room plays back from another, same messages, same order.
TEST(LiveRoom, RecordsASourceIntoASessionThatPlaysBack) {
  Room source({}, std::string("0 ") + kGift + "\n100 " + kComment + "\n100 " + kLike + "\n");
  auto dir = testsupport::FreshDir("live_record");
  testsupport::ChildProcess recorder(LIVE_ROOM_BINARY, {"--record", "show.txt", "--from", source.Url()}, dir);
  ASSERT_TRUE(WaitUntil([&] {
    std::string text = testsupport::ReadFile(dir / "show.txt");
    return std::count(text.begin(), text.end(), '\n') == 3;
  })) << recorder.Stderr();
  recorder.Kill();

  Room replay({"--session", (dir / "show.txt").string(), "--speed", "100"});
  auto r = std::make_shared<Recorder>();
  TestClient client(replay.Url(), OptionsFor(r));
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(r->WaitFor([&] { return r->messages.size() == 3; }));
  EXPECT_EQ(r->messages, (std::vector<std::string>{kGift, kComment, kLike}));
}

TEST(LiveRoom, RefusesAScriptLineWithoutADelay) {
  auto dir = testsupport::FreshDir("live_script");
  testsupport::WriteFile(dir / "bad.txt", std::string("0 ") + kGift + "\n" + kComment + "\n");
  testsupport::ChildProcess room(LIVE_ROOM_BINARY, {"--script", "bad.txt", "--port", "0"}, dir);
  ASSERT_TRUE(WaitUntil([&] { return !room.Running(); }));
  EXPECT_NE(room.Stderr().find("line 2"), std::string::npos) << room.Stderr();
}

TEST(LiveClient, DialFailuresAreReturnedAndLeaveTheClientDisconnected) {
  Room refusing({"--refuse"});
  struct Case {
    std::string name, url;
  } cases[] = {
      {"refused upgrade", refusing.Url()},
      {"nobody listening", "ws://127.0.0.1:1/"},
      {"not a ws address", "http://127.0.0.1:80/"},
      {"malformed address", "ws://[::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<Recorder>();
    TestClient client(c.url, OptionsFor(r));
    auto status = client->Connect();
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.message().find("dial"), std::string::npos) << status.message();
    EXPECT_FALSE(client->State().connected);
    EXPECT_EQ(client->State().attempt, 0) << "the first dial is the caller's business: no retries";
  }
}

// Each way a room can end a session is handled once: one onDisconnected, onError only for an
// abnormal end, and one reconnect task waiting out the first back-off.
TEST(LiveClient, EachBreakIsHandledOnceAndStartsOneReconnect) {
  struct Case {
    std::vector<std::string> ending;
    bool is_error;
    std::string error_text;
  } cases[] = {
      {{"--close", "1000"}, false, ""},
      {{"--close", "1001"}, false, ""},
      {{"--close", "none"}, false, ""},
      {{"--close", "1011"}, true, "1011"},
      {{"--drop"}, true, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending[c.ending.size() - 1]);
    Room room(c.ending, std::string("0 ") + kGift + "\n");
    ManualClock clock;
    auto r = std::make_shared<Recorder>();
    TestClient client(room.Url(), OptionsFor(r));
    ASSERT_TRUE(client->Connect().ok());
    ASSERT_TRUE(r->WaitFor([&] { return r->disconnected == 1 && r->messages.size() == 1; }));
    ASSERT_TRUE(Clock::AwaitWaiters(1)) << "no reconnect is waiting";
    EXPECT_EQ(Clock::Waiters(), 1u) << "one reconnect task, nothing else waiting";
    EXPECT_EQ(client->State().attempt, 1);
    EXPECT_FALSE(client->State().connected);
    r->WaitFor([&] { return !r->errors.empty(); }, milliseconds(c.is_error ? 10000 : 200));
    ASSERT_EQ(r->errors.size(), c.is_error ? 1u : 0u);
    if (c.is_error) {
      EXPECT_NE(r->errors[0].find(c.error_text), std::string::npos) << r->errors[0];
    }
    client->Close();
    EXPECT_TRUE(WaitUntil([] { return Clock::Waiters() == 0; })) << "the reconnect task outlived Close";
    EXPECT_EQ(r->disconnected, 1) << "Close after a break reports no second disconnect";
  }
}

TEST(LiveClient, ReconnectsWhenTheRoomComesBackAndReceivesAgain) {
  Room room({}, std::string("0 ") + kGift + "\n");
  ManualClock clock;
  auto r = std::make_shared<Recorder>();
  TestClient client(room.Url(), OptionsFor(r));
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(r->WaitFor([&] { return r->messages.size() == 1; }));

  room.Kill();
  ASSERT_TRUE(r->WaitFor([&] { return r->disconnected == 1; }));
  room.Start();  // same port
  ASSERT_TRUE(Clock::AwaitWaiters(1));
  Clock::Advance(milliseconds(2500));  // the first back-off is at most 2.5 s
  ASSERT_TRUE(r->WaitFor([&] { return r->connected == 2 && r->messages.size() == 2; }));
  EXPECT_EQ(r->messages[1], kGift);
  EXPECT_TRUE(client->State().connected);
  EXPECT_EQ(client->State().attempt, 0);
  EXPECT_EQ(r->errors.size(), 1u) << "only the break itself is an error";
}

// A room that stays down: ten redials, each after its back-off (2, 4, 8, 16, then 30 s, each
// ±25 %), then the client gives up for good.
TEST(LiveClient, BacksOffExponentiallyAndGivesUpAfterTheAttemptLimit) {
  Room room({});
  ManualClock clock;
  auto r = std::make_shared<Recorder>();
  TestClient client(room.Url(), OptionsFor(r));
  ASSERT_TRUE(client->Connect().ok());
  room.Kill();
  ASSERT_TRUE(r->WaitFor([&] { return r->disconnected == 1 && r->errors.size() == 1; }));

  const double nominal[] = {2, 4, 8, 16, 30, 30, 30, 30, 30, 30};
  for (int attempt = 1; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    auto n = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(nominal[attempt - 1]));
    ASSERT_TRUE(Clock::AwaitWaiters(1));
    EXPECT_EQ(client->State().attempt, attempt);
    Clock::Advance(n * 3 / 4 - milliseconds(1));
    EXPECT_EQ(Clock::Waiters(), 1u) << "redialled before three quarters of the delay";
    Clock::Advance(n / 2 + milliseconds(1));  // now past five quarters
    ASSERT_TRUE(r->WaitFor([&] { return r->errors.size() == static_cast<std::size_t>(attempt) + 1; }));
    EXPECT_EQ(r->errors.back().rfind("重连失败: dial ", 0), 0u) << r->errors.back();
  }
  ASSERT_TRUE(WaitUntil([&] { return client->State().gaveUp; }));
  Clock::Advance(std::chrono::hours(1));
  EXPECT_EQ(Clock::Waiters(), 0u);
  EXPECT_EQ(r->errors.size(), 11u) << "dialled again after giving up";
  EXPECT_EQ(r->connected, 1);
}

TEST(LiveClient, ASilentRoomIsDroppedAfterThirtyMinutesAndDialledAgain) {
  Room room({});
  ManualClock clock;
  auto r = std::make_shared<Recorder>();
  TestClient client(room.Url(), OptionsFor(r));
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(Clock::AwaitWaiters(1)) << "the reader is not waiting";
  Clock::Advance(kReadDeadline - seconds(1));
  EXPECT_EQ(Clock::Waiters(), 1u) << "dropped before the deadline";
  Clock::Advance(seconds(1));
  ASSERT_TRUE(r->WaitFor([&] { return r->disconnected == 1 && r->errors.size() == 1; }));
  EXPECT_NE(r->errors[0].find("30 minutes"), std::string::npos) << r->errors[0];
  ASSERT_TRUE(Clock::AwaitWaiters(1));
  Clock::Advance(milliseconds(2500));
  EXPECT_TRUE(r->WaitFor([&] { return r->connected == 2; }));
}

// A room that accepts TCP and never answers the upgrade: the handshake time-out ends the dial,
// and Close ends one in flight at once.
TEST(LiveClient, AStalledUpgradeTimesOutAndNeverHoldsUpClose) {
  Room room({"--stall"});
  {
    ManualClock clock;
    auto r = std::make_shared<Recorder>();
    TestClient client(room.Url(), OptionsFor(r));
    auto dial = std::async(std::launch::async, [&] { return client->Connect(); });
    ASSERT_TRUE(Clock::AwaitWaiters(1));
    Clock::Advance(kHandshakeTimeout);
    ASSERT_EQ(dial.wait_for(seconds(10)), std::future_status::ready);
    auto status = dial.get();
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.message().find("time-out"), std::string::npos) << status.message();
  }
  auto r = std::make_shared<Recorder>();
  TestClient client(room.Url(), OptionsFor(r));
  auto dial = std::async(std::launch::async, [&] { return client->Connect(); });
  ASSERT_TRUE(room.Printed("stalling the upgrade"));
  auto closed = std::async(std::launch::async, [&] { return client->Close(); });
  ASSERT_EQ(closed.wait_for(seconds(10)), std::future_status::ready) << "Close hung on the dial";
  ASSERT_EQ(dial.wait_for(seconds(10)), std::future_status::ready) << "the dial outlived Close";
  EXPECT_FALSE(dial.get().ok());
  EXPECT_FALSE(client->State().connected);
  EXPECT_EQ(r->connected, 0);
}

}  // namespace
