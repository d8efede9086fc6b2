// The real controller reading the simulated live room: the connect log, the live sources table of
// the diagnostics page with its counts, a source that comes back after the room restarts, and the
// exit with status 1 when a source is down at start.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "tests/support/process.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

using testsupport::kDiagnosticPort;

// Four messages: a good one, one that is not JSON, one with a wrong-typed field, and one of 1.5 MiB.
const std::string kScript =
    "0 {\"Platform\":\"Douyin\",\"Type\":2,\"Data\":{\"User\":{\"Id\":\"u1\",\"NickName\":\"A\"}}}\n"
    "0 not json at all\n"
    "0 {\"Platform\":\"Douyin\",\"Type\":6,\"Data\":{\"GiftName\":\"玫瑰\",\"GiftCount\":\"x\"}}\n"
    "0 {\"Type\":3,\"Data\":{\"Content\":\"" + std::string(3 << 19, 'x') + "\"}}\n";

// The simulated live room on a port it picks, or on `port` when restarted.
class Room {
 public:
  explicit Room(std::uint16_t port = 0) : dir_(testsupport::FreshDir("e2e_room")) {
    testsupport::WriteFile(dir_ / "script.txt", kScript);
    Start(port);
  }
  void Start(std::uint16_t port) {
    process_ = std::make_unique<ChildProcess>(
        LIVE_ROOM_BINARY, std::vector<std::string>{"--script", "script.txt", "--port", std::to_string(port)}, dir_);
    ASSERT_TRUE(process_->WaitForStdout("live room on ")) << process_->Stderr();
    std::string out = process_->Stdout();
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(':', out.find("127.0.0.1")) + 1)));
  }
  void Kill() { process_->Kill(); }
  std::uint16_t port() const { return port_; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  fs::path dir_;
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
  std::string table = SourcesTableShowing(main, Row("1", room.Url(), "connected", 4, 0, 4));
  EXPECT_NE(table.find(Row("1", room.Url(), "connected", 4, 0, 4)), std::string::npos) << table;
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
  table = SourcesTableShowing(main, Row("1", room.Url(), "connected", 8, 0, 8));
  EXPECT_NE(table.find(Row("1", room.Url(), "connected", 8, 0, 8)), std::string::npos) << table;
  EXPECT_TRUE(main.Running());
}

// The single source of a device type without a live game: received and dropped.
TEST_F(LiveSourcesMain, SingleSourceOfADeviceWithoutGameDropsItsMessages) {
  Room room;
  fs::path dir = testsupport::FreshDir("main_live_single");
  testsupport::WriteFile(dir / "liveData.json",
                         R"({"WebSoketType":0,"DeviceType":1,"WebSoketPath":")" + room.Url() + R"("})");
  ChildProcess main(MAIN_BINARY, {}, dir);
  std::string table = SourcesTableShowing(main, Row("single", room.Url(), "connected", 4, 0, 4));
  EXPECT_NE(table.find(Row("single", room.Url(), "connected", 4, 0, 4)), std::string::npos) << table;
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
