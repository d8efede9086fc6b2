// The real controller reading the simulated live room: the connect log, the live sources table of
// the diagnostics page with its counts, a source that comes back after the room restarts, each
// way a room can close a session, and the exit with status 1 when a source is down at start.
// The long waits (ten redials with their back-off, a stalled upgrade's time-out) run in the
// controller started from this test binary with its clock fifty times faster.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "common/clock.h"
#include "controller/app/startup.h"
#include "tests/support/process.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

using testsupport::kDiagnosticPort;

// Five messages: a good one, one that is not JSON, one with a wrong-typed field, one of 1.5 MiB, and
// one whose nickname is cut in the middle of a character (not UTF-8), all in text frames.
const std::string kScript =
    "0 {\"Platform\":\"Douyin\",\"Type\":2,\"Data\":{\"User\":{\"Id\":\"u1\",\"NickName\":\"A\"}}}\n"
    "0 not json at all\n"
    "0 {\"Platform\":\"Douyin\",\"Type\":6,\"Data\":{\"GiftName\":\"玫瑰\",\"GiftCount\":\"x\"}}\n"
    "0 {\"Type\":3,\"Data\":{\"Content\":\"" + std::string(3 << 19, 'x') + "\"}}\n"
    "0 {\"Type\":2,\"Data\":{\"User\":{\"Id\":\"u2\",\"NickName\":\"\xe5\xb0\x8f\xe5\xae\"}}}\n";

// The simulated live room on a port it picks, or on `port` when restarted.
class Room {
 public:
  explicit Room(std::uint16_t port = 0, std::vector<std::string> args = {}, const std::string& script = kScript)
      : dir_(testsupport::FreshDir("e2e_room")), args_(std::move(args)) {
    testsupport::WriteFile(dir_ / "script.txt", script);
    Start(port);
  }
  void Start(std::uint16_t port) {
    std::vector<std::string> args = args_;
    args.insert(args.end(), {"--script", "script.txt", "--port", std::to_string(port)});
    process_ = std::make_unique<ChildProcess>(LIVE_ROOM_BINARY, args, dir_);
    ASSERT_TRUE(process_->WaitForStdout("live room on ")) << process_->Stderr();
    std::string out = process_->Stdout();
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(':', out.find("127.0.0.1")) + 1)));
  }
  void Kill() { process_->Kill(); }
  std::uint16_t port() const { return port_; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  fs::path dir_;
  std::vector<std::string> args_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// The live sources table of this controller's diagnostics page, once it shows `want`.
std::string SourcesTableShowing(const ChildProcess& main, const std::string& want, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string table;
  do {
    auto page = testsupport::HttpGet(kDiagnosticPort, "/debug/pprof/").body;
    std::string own = "<th>process id</th><td>" + std::to_string(main.pid()) + "</td>";
    auto from = page.find("<h2>live sources</h2>");
    if (page.find(own) != std::string::npos && from != std::string::npos) table = page.substr(from);
    if (table.find(want) != std::string::npos) return table;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return table;
}

std::string Row(const std::string& source, const std::string& url, const std::string& state, int received, int routed,
                int dropped) {
  return "<tr><td>" + source + "</td><td>" + url + "</td><td>" + state + "</td><td>" + std::to_string(received) +
         "</td><td>" + std::to_string(routed) + "</td><td>" + std::to_string(dropped) + "</td><td>0</td><td>0</td></tr>";
}

// Log lines whose message (after the "2006/01/02 15:04:05 " stamp) begins with `prefix`.
std::size_t CountLines(const std::string& log, const std::string& prefix) {
  constexpr std::size_t kStamp = 20;
  std::size_t n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) n += line.size() > kStamp && line.compare(kStamp, prefix.size(), prefix) == 0;
  return n;
}

const std::string kOneGift =
    "0 {\"Platform\":\"Douyin\",\"Type\":6,\"Data\":{\"GiftName\":\"玫瑰\",\"User\":{\"Id\":\"u1\"}}}\n";

std::string SingleSourceConfig(const std::string& url) {
  return R"({"WebSoketType":0,"DeviceType":1,"WebSoketPath":")" + url + R"("})";
}

// The controller as main() runs it, started from this test binary with its clock kSpeed times
// faster, so that minutes of back-off pass in seconds.
constexpr const char* kSpeed = "50";
std::unique_ptr<ChildProcess> StartFastController(const fs::path& dir) {
  setenv("FAST_CONTROLLER_SPEED", kSpeed, 1);
  auto child = std::make_unique<ChildProcess>("/proc/self/exe", std::vector<std::string>{"--gtest_filter=FastController.Run"}, dir);
  unsetenv("FAST_CONTROLLER_SPEED");
  return child;
}

class LiveSourcesMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
  }
};

}  // namespace

// A list whose first entry has no address starts one source; its messages (no game handler yet,
// and no route for DataSource 2) are counted and dropped. The source comes back after the room restarts.
TEST_F(LiveSourcesMain, ListedSourceConnectsCountsItsMessagesAndReconnects) {
  Room room;
  fs::path dir = testsupport::FreshDir("main_live_list");
  testsupport::WriteFile(dir / "liveData.json", R"({"WebSoketType":1,"WebSoketLiveDatas":[{"Path":"","MsgType":7},)"
                                                R"({"Path":")" + room.Url() + R"(","MsgType":4,"DataSource":2}]})");
  ChildProcess main(MAIN_BINARY, {}, dir);
  std::string table = SourcesTableShowing(main, Row("1", room.Url(), "connected", 5, 0, 5));
  EXPECT_NE(table.find(Row("1", room.Url(), "connected", 5, 0, 5)), std::string::npos) << table;
  EXPECT_EQ(table.find("<tr><td>0</td>"), std::string::npos) << "the entry without an address starts no source";
  std::string log = main.Stderr();
  EXPECT_NE(log.find("WebSocket连接成功"), std::string::npos) << log;
  EXPECT_NE(log.find("回调：连接已建立 " + room.Url()), std::string::npos) << log;
  EXPECT_NE(log.find("客户端已启动，等待接收消息..."), std::string::npos) << log;

  std::uint16_t port = room.port();
  room.Kill();
  table = SourcesTableShowing(main, "retrying 1/10");
  EXPECT_NE(table.find("retrying 1/10"), std::string::npos) << table;
  room.Start(port);
  // The room plays its script again to the new connection.
  table = SourcesTableShowing(main, Row("1", room.Url(), "connected", 10, 0, 10));
  EXPECT_NE(table.find(Row("1", room.Url(), "connected", 10, 0, 10)), std::string::npos) << table;
  EXPECT_TRUE(main.Running());
}

// The single source of a device type without a live game: received and dropped.
TEST_F(LiveSourcesMain, SingleSourceOfADeviceWithoutGameDropsItsMessages) {
  Room room;
  fs::path dir = testsupport::FreshDir("main_live_single");
  testsupport::WriteFile(dir / "liveData.json",
                         R"({"WebSoketType":0,"DeviceType":1,"WebSoketPath":")" + room.Url() + R"("})");
  ChildProcess main(MAIN_BINARY, {}, dir);
  std::string table = SourcesTableShowing(main, Row("single", room.Url(), "connected", 5, 0, 5));
  EXPECT_NE(table.find(Row("single", room.Url(), "connected", 5, 0, 5)), std::string::npos) << table;
}

TEST_F(LiveSourcesMain, SourceDownAtStartEndsTheControllerWithStatusOne) {
  std::uint16_t port;
  {
    Room room;  // a port that was just free, and is closed again
    port = room.port();
    room.Kill();
  }
  fs::path dir = testsupport::FreshDir("main_live_down");
  testsupport::WriteFile(dir / "liveData.json",
                         R"({"WebSoketType":0,"DeviceType":2,"WebSoketPath":"ws://127.0.0.1:)" + std::to_string(port) + R"(/"})");
  ChildProcess main(MAIN_BINARY, {}, dir);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (main.Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(main.Running()) << "the controller must end when its source is down";
  ASSERT_TRUE(WIFEXITED(main.ExitStatus()));
  EXPECT_EQ(WEXITSTATUS(main.ExitStatus()), 1);
  EXPECT_NE(main.Stderr().find("初始连接失败: "), std::string::npos) << main.Stderr();
}

// What a child started by StartFastController runs; skipped in an ordinary run.
TEST(FastController, Run) {
  const char* speed = std::getenv("FAST_CONTROLLER_SPEED");
  if (speed == nullptr) GTEST_SKIP() << "runs only as a child of the tests above";
  common::Clock::set_speed(std::atof(speed));
  app::InitProcess();
  app::RunStartup();  // never returns
}

// Each way a room can end a session, with the real controller: a normal close is logged as such
// and is no error, 1011 is a read error; either way the source redials and the room plays again.
TEST_F(LiveSourcesMain, EachWayTheRoomClosesIsLoggedAndTheSourceRedials) {
  struct Case {
    std::string code, logged;
    bool error;
  } cases[] = {
      {"1000", "连接正常关闭: websocket: close 1000 (normal)", false},
      {"1001", "连接正常关闭: websocket: close 1001 (going away)", false},
      {"none", "连接正常关闭: websocket: close 1005 (no status)", false},
      {"1011", "读取消息错误: websocket: close 1011 (internal server error)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Room room(0, {"--close", c.code}, kOneGift);
    fs::path dir = testsupport::FreshDir("main_live_close");
    testsupport::WriteFile(dir / "liveData.json", SingleSourceConfig(room.Url()));
    ChildProcess main(MAIN_BINARY, {}, dir);
    ASSERT_TRUE(main.WaitForStderr(c.logged)) << main.Stderr();
    ASSERT_TRUE(main.WaitForStderr("重连成功")) << main.Stderr();  // the first back-off is at most 2.5 s
    std::string log = main.Stderr();
    EXPECT_NE(log.find("WebSocket连接已断开"), std::string::npos) << log;
    EXPECT_NE(log.find("回调：连接已断开"), std::string::npos) << log;
    EXPECT_NE(log.find("秒后尝试重连 (第 1 次)..."), std::string::npos) << log;
    EXPECT_EQ(log.find("回调：发生错误 - websocket: close 1011 (internal server error)") != std::string::npos, c.error)
        << log;
    if (!c.error) {
      EXPECT_EQ(log.find("回调：发生错误"), std::string::npos) << log;
    }
    std::string table = SourcesTableShowing(main, "</td><td>2</td><td>0</td><td>2</td>");
    EXPECT_NE(table.find("</td><td>2</td><td>0</td><td>2</td>"), std::string::npos) << "not played again: " << table;
  }
}

// The room goes away and comes back as a room that never answers the upgrade, then goes for good:
// the stalled dial times out and counts as an attempt, the ten redials wait 2, 4, 8, 16, then 30 s
// (each within a quarter), and the source gives up, shown on the diagnostics page; the controller
// runs on.
TEST_F(LiveSourcesMain, AtFiftyTimesSpeedTheSourceBacksOffThroughAStalledRoomAndGivesUp) {
  Room room(0, {}, kOneGift);
  fs::path dir = testsupport::FreshDir("main_live_backoff");
  testsupport::WriteFile(dir / "liveData.json", SingleSourceConfig(room.Url()));
  auto main = StartFastController(dir);
  ASSERT_TRUE(main->WaitForStderr("客户端已启动，等待接收消息...")) << main->Stderr();
  const std::uint16_t port = room.port();
  room.Kill();
  Room stalled(port, {"--stall"}, kOneGift);
  std::string table = SourcesTableShowing(*main, "retrying ");
  EXPECT_NE(table.find("/10</td>"), std::string::npos) << table;
  ASSERT_TRUE(main->WaitForStderr("重连失败: dial " + room.Url() + ": no WebSocket upgrade within the time-out"))
      << main->Stderr();
  stalled.Kill();
  ASSERT_TRUE(main->WaitForStderr("达到最大重连次数 10，停止重连", 30s)) << main->Stderr();

  const std::string log = main->Stderr();
  const double nominal[] = {2, 4, 8, 16, 30, 30, 30, 30, 30, 30};
  std::istringstream lines(log);
  int attempts = 0;
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(" 秒后尝试重连 (第 ");
    if (at == std::string::npos) continue;
    const double delay = std::stod(line.substr(line.rfind(' ', at - 1) + 1));
    const int attempt = std::stoi(line.substr(at + std::string(" 秒后尝试重连 (第 ").size()));
    ASSERT_LT(attempts, 10) << log;
    EXPECT_EQ(attempt, ++attempts) << line;
    EXPECT_GE(delay, nominal[attempts - 1] * 0.75 - 0.01) << line;
    EXPECT_LE(delay, nominal[attempts - 1] * 1.25 + 0.01) << line;
  }
  EXPECT_EQ(attempts, 10) << log;
  EXPECT_EQ(CountLines(log, "重连失败: dial "), 10u) << log;
  EXPECT_EQ(CountLines(log, "回调：发生错误 - 重连失败: dial "), 10u) << log;
  table = SourcesTableShowing(*main, "given up");
  EXPECT_NE(table.find("<td>" + room.Url() + "</td><td>given up</td>"), std::string::npos) << table;
  EXPECT_TRUE(main->Running());
}

// A room that accepts the connection but never answers the upgrade at start: the dial gives up at
// its time-out and the controller ends with status 1, as for a room that is down.
TEST_F(LiveSourcesMain, AtFiftyTimesSpeedARoomStallingTheFirstUpgradeEndsTheControllerWithStatusOne) {
  Room stalled(0, {"--stall"}, kOneGift);
  fs::path dir = testsupport::FreshDir("main_live_stall");
  testsupport::WriteFile(dir / "liveData.json", SingleSourceConfig(stalled.Url()));
  auto main = StartFastController(dir);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (main->Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(main->Running()) << "a stalled upgrade held up the controller";
  ASSERT_TRUE(WIFEXITED(main->ExitStatus()));
  EXPECT_EQ(WEXITSTATUS(main->ExitStatus()), 1);
  EXPECT_NE(main->Stderr().find("初始连接失败: dial " + stalled.Url() + ": no WebSocket upgrade within the time-out"),
            std::string::npos)
      << main->Stderr();
}
