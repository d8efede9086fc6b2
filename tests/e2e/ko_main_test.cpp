// The KO game through the real controller, fed by the simulated live room: a scripted gift
// switches the configured relay on a pty port, is thanked at the speech synthesiser (a stand-in
// espeak-ng), earns the viewer points in leaderboard.db and shows up in the top list on an
// overlay. Then a flood of likes mixed with bad events through a listed source: the controller
// stays up with its threads bounded, and once it is killed every viewer's points are on disk,
// none negative or wrapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "controller/logic/leaderboard.h"
#include "controller/logic/live_sources.h"
#include "controller/logic/relay_frames.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

// The simulated live room playing `script` on a port it picks.
class Room {
 public:
  // Runs in a folder of its own under `dir`: each child writes its stdout.txt where it runs.
  Room(const fs::path& dir, const std::string& script) {
    fs::create_directories(dir / "room");
    testsupport::WriteFile(dir / "room" / "script.txt", script);
    process_ = std::make_unique<ChildProcess>(LIVE_ROOM_BINARY, std::vector<std::string>{"--script", "script.txt", "--port", "0"},
                                              dir / "room");
    EXPECT_TRUE(process_->WaitForStdout("live room on ")) << process_->Stderr();
    std::string out = process_->Stdout();
    port_ = std::stoi(out.substr(out.find(':', out.find("127.0.0.1")) + 1));
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Everything the stand-in synthesiser was given to say.
std::string Spoken(const fs::path& dir) {
  std::string all;
  if (!fs::exists(dir)) return all;
  for (const auto& run : fs::directory_iterator(dir)) all += testsupport::ReadFile(run.path() / "stdin") + "\n";
  return all;
}

std::string Viewer(const std::string& id, const std::string& nick, const std::string& avatar = "") {
  return R"("User":{"Id":")" + id + R"(","NickName":")" + nick + R"(","Avatar":")" + avatar + R"("})";
}

class KOMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_ko");
  }
  void TearDown() override {
    if (main_) {
      EXPECT_EQ(main_->Stderr().find("Sanitizer"), std::string::npos) << main_->Stderr();
    }
    main_.reset();
    fs::remove_all(dir_);
  }
  // The controller in dir_, speaking through the stand-in synthesiser.
  void StartController(const std::string& config) {
    testsupport::WriteFile(dir_ / "liveData.json", config);
    fs::create_directories(dir_ / "speech");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (std::string(SOURCE_DIR) + "/tests/support/speech:" + path).c_str(), 1);
    ::setenv("ESPEAK_STANDIN_DIR", (dir_ / "speech").c_str(), 1);
    main_ = std::make_unique<ChildProcess>(MAIN_BINARY, std::vector<std::string>{}, dir_);
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("ESPEAK_STANDIN_DIR");
  }
  // Kills the controller (as the editor does) and opens the store it leaves behind.
  void KillAndOpenStore() {
    main_->Kill();
    ASSERT_TRUE(db_.Open((dir_ / "leaderboard.db").string()).ok());
  }
  // True once the live sources row of the diagnostics page shows `received` messages all handled
  // (received, routed, none dropped, none running or waiting) and no change of the leaderboard
  // waits for its commit; `watch` runs between looks.
  template <class Watch>
  bool AllHandled(int received, std::chrono::seconds limit, Watch watch) {
    const std::string done = "<td>" + std::to_string(received) + "</td><td>" + std::to_string(received) +
                             "</td><td>0</td><td>0</td><td>0</td></tr>";
    const std::string kStoreSettled = "<td>leaderboard changes waiting for their commit</td><td>0</td>";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      watch();
      const std::string page = testsupport::HttpGet(testsupport::kDiagnosticPort, "/debug/pprof/").body;
      if (page.find(done) != std::string::npos && page.find(kStoreSettled) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> main_;
  logic::LeaderboardDB db_;
};

}  // namespace

TEST_F(KOMain, AGiftSwitchesTheRelayIsThankedEarnsPointsAndReachesTheTopList) {
  serial_test::FakeSerialDevice relays((dir_ / "relays").string());
  Room room(dir_, "300 {\"Platform\":\"Douyin\",\"Type\":2,\"Data\":{" + Viewer("u1", "小安", "a.png") + "}}\n"
                  "300 {\"Platform\":\"Douyin\",\"Type\":6,\"Data\":{\"GiftName\":\"玫瑰\",\"GiftCount\":1,\"RepeatEnd\":0," +
                      Viewer("u1", "小安") + "}}\n");
  // The single source of a KO rig; its registrations live in the list, as the editor writes them.
  StartController(R"({"WebSoketType":0,"DeviceType":2,"WebSoketPath":")" + room.Url() + R"(",
    "SerialSettings":[{"SerialDesc":"relays","SerialPortNumber":")" + relays.link() + R"(","BaudRate":9600,"DataBit":8,
      "SerialType":0,"KeyBoardLinkages":[{"Key":"玫瑰灯","RelayModels":[{"RelayType":1,"RelayNumber":0,"ModbusSubNo":1,"TimeType":1}]}]}],
    "WebSoketLiveDatas":[{"Path":"","Platform":"Douyin","MsgType":7,"KOGame":{"RegistrationMsgs":[
      {"Type":"6","Key":"玫瑰","ExcKey":{"ExcKey":"","ExcKeys":["玫瑰灯"],"Score":10}}]}}]})");
  ASSERT_TRUE(testsupport::WaitForPort(testsupport::kOverlayPort)) << main_->Stderr();
  overlay_test::OverlayClient overlay("127.0.0.1", testsupport::kOverlayPort);

  const logic::BuiltFrame on = logic::ModbusRelayFrame(1, 0, true);
  ASSERT_TRUE(on.ok()) << on.fault;
  EXPECT_EQ(relays.WaitBytes(on.bytes.size(), 10s), serial_test::Bytes(on.bytes.begin(), on.bytes.end()))
      << main_->Stdout() << main_->Stderr();
  EXPECT_TRUE(overlay_test::WaitUntil([&] { return Spoken(dir_ / "speech").find("小安感谢送的玫瑰") != std::string::npos; }, 10s))
      << Spoken(dir_ / "speech");
  // The first top list comes 5 s after start.
  std::string list = "(nothing)";
  for (auto m = overlay.Next(10s); m; m = overlay.Next(10s)) {
    if (m->text.rfind(R"({"MsgType":0,)", 0) == 0) {
      list = m->text;
      break;
    }
  }
  EXPECT_NE(list.find(R"({"MsgType":0,"Datas":[{"name":"小安","score":10,)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("rank":1,)"), std::string::npos) << list;
  EXPECT_NE(main_->Stdout().find("\"GiftName\":\"玫瑰\""), std::string::npos) << "the gift is in the event log";

  KillAndOpenStore();
  model::UserInfo u;
  ASSERT_TRUE(db_.GetUser("u1", u).ok());
  EXPECT_EQ(u.Score, 10);
  EXPECT_EQ(u.Avatar, "a.png");
  EXPECT_TRUE(fs::exists(dir_ / "Log" / "Factory"));
}

TEST_F(KOMain, AFloodWithBadEventsKeepsEveryViewersPointsAndTheThreadsBounded) {
  constexpr int kViewers = 200, kLikes = 10;
  const std::string huge(1 << 20, 'x');
  std::string script =
      "0 {\"Platform\":\"Douyin\",\"Type\":4,\"Data\":{}}\n"
      "0 {\"Platform\":\"Douyin\",\"Type\":3,\"Data\":{\"Content\":\"666\"," + Viewer("neg", "") + "}}\n"
      "0 {\"Platform\":\"Douyin\",\"Type\":3,\"Data\":{\"Content\":\"888\"," + Viewer("rich", "富") + "}}\n"
      "0 {\"Platform\":\"Douyin\",\"Type\":3,\"Data\":{\"Content\":\"888\"," + Viewer("rich", "富") + "}}\n"
      "0 {\"Platform\":\"Douyin\",\"Type\":4,\"Data\":{" + Viewer(huge, huge) + ",\"Content\":\"" + huge + "\"}}\n"
      "0 {\"Platform\":\"Douyin\",\"Type\":6,\"Data\":{\"GiftName\":\"未知\",\"GiftCount\":-5,\"GiftPrice\":-9223372036854775807," + Viewer("neg", "n") + "}}\n"
      "0 {\"Platform\":\"Douyin\",\"Type\":6,\"Data\":{\"GiftName\":\"玫瑰\",\"GroupCount\":9223372036854775807," + Viewer("neg", "n") + "}}\n"
      "0 {\"Platform\":\"Douyin\",\"Type\":\"6\",\"Data\":[]}\n"
      "0 not json\n";
  int messages = 9;
  for (int round = 0; round < kLikes; ++round)
    for (int v = 0; v < kViewers; ++v, ++messages)
      script += "0 {\"Platform\":\"Douyin\",\"Type\":4,\"Data\":{" + Viewer("v" + std::to_string(v), "观众" + std::to_string(v)) + "}}\n";
  Room room(dir_, script);
  StartController(R"({"WebSoketType":1,"WebSoketLiveDatas":[{"Path":")" + room.Url() + R"(","Platform":"Douyin","MsgType":7,
    "KOGame":{"RegistrationMsgs":[{"Type":"4","ExcKey":{"ExcKey":"无此键","Score":1}},
      {"Type":"3","Key":"666","ExcKey":{"Score":-5}},{"Type":"3","Key":"888","ExcKey":{"Score":9000000000000000000}},
      {"Type":"6","Key":"玫瑰","ExcKey":{"ExcKey":"无此键","Score":1}}]}}]})");
  long peakThreads = 0;
  const bool handled =
      AllHandled(messages, 60s, [&] { peakThreads = std::max(peakThreads, testsupport::StatusOf(main_->pid(), "Threads")); });
  ASSERT_TRUE(handled) << testsupport::HttpGet(testsupport::kDiagnosticPort, "/debug/pprof/").body;
  ASSERT_TRUE(main_->Running());
  std::printf("flood of %d messages: peak %ld threads, resident %ld KiB\n", messages, peakThreads,
              testsupport::StatusOf(main_->pid(), "VmRSS"));
  EXPECT_LT(peakThreads, static_cast<long>(logic::kMaxHandlerTasksPerSource) + 100);

  KillAndOpenStore();
  for (int v = 0; v < kViewers; ++v) {
    model::UserInfo u;
    ASSERT_TRUE(db_.GetUser("v" + std::to_string(v), u).ok()) << v;
    EXPECT_EQ(u.Score, kLikes) << v;
    EXPECT_EQ(u.Name, "观众" + std::to_string(v));
  }
  model::UserInfo u;
  ASSERT_TRUE(db_.GetUser("neg", u).ok());
  EXPECT_EQ(u.Score, 1) << "minus 5 stops at 0, the rose adds 1 once";
  ASSERT_TRUE(db_.GetUser("rich", u).ok());
  EXPECT_EQ(u.Score, std::numeric_limits<std::int64_t>::max()) << "two huge awards saturate instead of wrapping";
  std::vector<logic::SearchResult> all;
  ASSERT_TRUE(db_.SearchUsers("", 1000, all).ok());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kViewers + 2)) << "no record for the events without a usable viewer id";
}
