// scripts/rehearse end to end: on a small show folder, and on the bundled demo (which names no
// serial ports), it brings up the virtual rig, the live room and the controller, a scripted gift
// reaches the rig as relay frames, and an interrupt (Ctrl+C) stops all three, leaving no process
// behind and the show folder as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Every file under `dir` with its contents.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = testsupport::ReadFile(entry.path());
  return files;
}

// Processes whose working folder is `dir` (the rehearsal runs all of its programs there).
std::vector<int> ProcessesIn(const fs::path& dir) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(entry.path() / "cwd", ec) == dir) found.push_back(std::stoi(name));
  }
  return found;
}

const char* kShow = R"({"WebSoketType":1,"DeviceType":2,
  "SerialSettings":[{"SerialDesc":"灯","SerialPortNumber":"COM3","BaudRate":9600,"DataBit":8,"SerialType":0,
    "KeyBoardLinkages":[{"Key":"玫瑰灯","RelayModels":[{"RelayType":1,"RelayNumber":0,"ModbusSubNo":1,"TimeType":1,"Duration":200,"CloseDuration":100}]}]}],
  "WebSoketLiveDatas":[{"Path":"ws://studio-pc:8888","Platform":"Douyin","MsgType":7,"DataSource":0,"KOGame":{"RegistrationMsgs":[
    {"Type":"6","Key":"玫瑰","ExcKey":{"ExcKey":"玫瑰灯","Score":10}}]}}]})";

// Rehearses `show` playing `script` in `dir`/run: waits for the rose's relay frames on the rig's
// port 0, then stops the rehearsal with Ctrl+C and checks that nothing is left behind.
void RehearseAndStop(const fs::path& show, const fs::path& script, const fs::path& dir) {
  const fs::path run = dir / "run";
  const auto before = Snapshot(show);

  // The programs of this build; the rig view on a free port; the speech stand-in first on PATH.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("REHEARSE_BUILD_DIR", fs::path(MAIN_BINARY).parent_path().c_str(), 1);
  ::setenv("REHEARSE_RUN_DIR", run.c_str(), 1);
  ::setenv("REHEARSE_RIG_PORT", "0", 1);
  ::setenv("REHEARSE_RIG_LOG", (dir / "frames.log").c_str(), 1);
  ::setenv("REHEARSE_NO_BROWSER", "1", 1);
  ::setenv("PATH", (std::string(SOURCE_DIR) + "/tests/support/speech:" + path).c_str(), 1);
  ::setenv("ESPEAK_STANDIN_DIR", (dir / "speech").c_str(), 1);
  testsupport::ChildProcess rehearse(std::string(SOURCE_DIR) + "/scripts/rehearse", {show.string(), script.string()}, dir);
  for (const char* name : {"REHEARSE_BUILD_DIR", "REHEARSE_RUN_DIR", "REHEARSE_RIG_PORT", "REHEARSE_RIG_LOG",
                           "REHEARSE_NO_BROWSER", "ESPEAK_STANDIN_DIR"})
    ::unsetenv(name);
  ::setenv("PATH", path.c_str(), 1);

  // The rose switches relay 0 of board 1 on and off: two frames on the rig's port 0.
  EXPECT_TRUE(overlay_test::WaitUntil(
      [&] {
        const std::string frames = testsupport::ReadFile(dir / "frames.log");
        return frames.find("0\t") == 0 && frames.find("\n0\t") != std::string::npos;
      },
      20s))
      << rehearse.Stdout() << rehearse.Stderr() << testsupport::ReadFile(run / "rig.log");
  EXPECT_NE(testsupport::ReadFile(run / "liveData.json").find("ports/0"), std::string::npos) << "the copy points at the rig";

  ::kill(rehearse.pid(), SIGINT);
  EXPECT_TRUE(overlay_test::WaitUntil([&] { return !rehearse.Running(); }, 15s)) << rehearse.Stdout();
  EXPECT_NE(rehearse.Stdout().find("rehearsal stopped"), std::string::npos) << rehearse.Stdout() << rehearse.Stderr();
  EXPECT_EQ(ProcessesIn(fs::canonical(run)), std::vector<int>{}) << "the rig, the room and the controller all ended";
  EXPECT_FALSE(fs::exists(run / "ports" / "0")) << "the rig removed its links";
  EXPECT_EQ(Snapshot(show), before) << "the show folder is only read";
}

const char* kRoseGift =
    "500 {\"Platform\":\"Douyin\",\"Type\":6,\"Data\":{\"User\":{\"Id\":\"u1\",\"NickName\":\"小安\"},"
    "\"GiftName\":\"玫瑰\",\"GiftCount\":1,\"RepeatEnd\":0}}\n";

}  // namespace

TEST(Rehearse, ComesUpPlaysTheShowOnTheRigAndStopsCleanlyOnCtrlC) {
  std::string taken = testsupport::ControllerPortsTaken();
  ASSERT_TRUE(taken.empty()) << taken;
  const fs::path dir = testsupport::FreshDir("rehearse");
  const fs::path show = dir / "show";
  fs::create_directories(show);
  testsupport::WriteFile(show / "liveData.json", kShow);
  testsupport::WriteFile(dir / "gift.txt", kRoseGift);
  RehearseAndStop(show, dir / "gift.txt", dir);
  fs::remove_all(dir);
}

// The bundled demo names no serial ports (so that scripts/demo runs without hardware); rehearsed,
// its relay board still plays on the rig.
TEST(Rehearse, TheBundledDemoPlaysItsRelayBoardOnTheRig) {
  std::string taken = testsupport::ControllerPortsTaken();
  ASSERT_TRUE(taken.empty()) << taken;
  const fs::path dir = testsupport::FreshDir("rehearse-demo");
  testsupport::WriteFile(dir / "gift.txt", kRoseGift);
  RehearseAndStop(fs::path(SOURCE_DIR) / "demo", dir / "gift.txt", dir);
  fs::remove_all(dir);
}
