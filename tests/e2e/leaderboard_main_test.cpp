// The real controller and its leaderboard file: it creates "leaderboard.db" in its folder and keeps
// other processes out of it; when another process holds the file, the controller says so once
// and runs on (live sources included) instead of ending, and its start-up does not wait for the
// open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/process.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

// An exclusive lock on `path` held by this process (the controller is another one).
struct FileLock {
  explicit FileLock(const fs::path& path) : fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~FileLock() {
    if (fd >= 0) close(fd);
  }
  bool TryLock() const { return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0; }
  int fd;
};

class LeaderboardMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
  }
};

}  // namespace

TEST_F(LeaderboardMain, TheControllerCreatesTheFileForItselfAndKeepsOthersOut) {
  fs::path dir = testsupport::FreshDir("main_leaderboard");
  testsupport::WriteFile(dir / "liveData.json", "{}");
  ChildProcess main(MAIN_BINARY, {}, dir);
  ASSERT_TRUE(testsupport::WaitForPort(testsupport::kDiagnosticPort));
  // The open runs in a task of its own: give it the time it needs, then another process is refused.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(dir / "leaderboard.db")) refused = !FileLock(dir / "leaderboard.db").TryLock();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused) << "the controller does not hold leaderboard.db";
  struct stat st {};
  ASSERT_EQ(stat((dir / "leaderboard.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(main.Stderr().find("could not be opened"), std::string::npos) << main.Stderr();
  EXPECT_TRUE(main.Running());
}

TEST_F(LeaderboardMain, AFileHeldByAnotherProcessIsLoggedOnceAndTheControllerRunsOn) {
  fs::path dir = testsupport::FreshDir("main_leaderboard_held");
  FileLock other(dir / "leaderboard.db");
  ASSERT_TRUE(other.TryLock());

  fs::path roomDir = testsupport::FreshDir("leaderboard_room");
  testsupport::WriteFile(roomDir / "script.txt", "0 {\"Type\":2,\"Data\":{\"User\":{\"Id\":\"u1\"}}}\n");
  ChildProcess room(LIVE_ROOM_BINARY, {"--script", "script.txt", "--port", "0"}, roomDir);
  ASSERT_TRUE(room.WaitForStdout("live room on ")) << room.Stderr();
  std::string out = room.Stdout();
  std::string url = out.substr(out.find("ws://"), out.find('/', out.find("ws://") + 5) + 1 - out.find("ws://"));
  testsupport::WriteFile(dir / "liveData.json", R"({"WebSoketType":0,"DeviceType":1,"WebSoketPath":")" + url + R"("})");

  ChildProcess main(MAIN_BINARY, {}, dir);
  ASSERT_TRUE(main.WaitForStderr("the games run without points")) << main.Stderr();
  std::this_thread::sleep_for(300ms);  // room for a second report, which must not come
  std::string log = main.Stderr();
  EXPECT_NE(log.find("leaderboard: leaderboard.db could not be opened (timeout: "), std::string::npos) << log;
  const auto first = log.find("could not be opened");
  EXPECT_EQ(log.find("could not be opened", first + 1), std::string::npos) << "reported twice: " << log;
  // The source was dialled while the open still waited for the lock.
  const auto connected = log.find("WebSocket连接成功");
  ASSERT_NE(connected, std::string::npos) << log;
  EXPECT_LT(connected, first) << "the start-up waited for the leaderboard: " << log;
  EXPECT_TRUE(main.Running());
  EXPECT_EQ(testsupport::HttpGet(testsupport::kDiagnosticPort, "/debug/pprof/").status, 200u);
}
