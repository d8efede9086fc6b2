// The pinball game through the real controller: the simulated live room's gifts join the queue
// (shown on an overlay, thanked at the speech stand-in) and feed the virtual machine on a pty at
// least 500 ms apart; a multiplier report and a scripted win settle the round (results, then the
// emptied queue) into leaderboard.db; a loss pays only the guard refund; a result split over two
// writes and one sent twice in one write each settle exactly once; garbage on the port changes
// nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/logic/leaderboard.h"
#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The virtual machine (protocol 0) in `dir`, its console on a pipe the test types into.
class Machine {
 public:
  explicit Machine(const fs::path& dir) : dir_(dir) {
    int in[2];
    if (::pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "machine.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{PINBALL_MACHINE_BINARY, "--protocol", "0", "--link", (dir / "pinball").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, PINBALL_MACHINE_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    console_ = in[1];
  }
  ~Machine() {
    if (console_ >= 0) ::close(console_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Type(const std::string& line) { (void)!::write(console_, (line + "\n").data(), line.size() + 1); }
  std::string Log() const { return testsupport::ReadFile(dir_ / "machine.txt"); }
  bool WaitLog(const std::string& text, int count = 1, std::chrono::milliseconds limit = 10000ms) const {
    return overlay_test::WaitUntil([&] { return Count(Log(), text) >= count; }, limit);
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int console_ = -1;
};

// The simulated live room playing `script`, on a port it picks, in a folder of its own.
class Room {
 public:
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

std::string Gift(const std::string& id, const std::string& nick, const std::string& gift, int count) {
  return R"({"Platform":"Douyin","Type":6,"Data":{"GiftName":")" + gift + R"(","GiftCount":)" + std::to_string(count) +
         R"(,"RepeatEnd":0,"User":{"Id":")" + id + R"(","NickName":")" + nick + R"(","Avatar":"a.png"}}})";
}

class PinBallGameMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_pinball_game");
  }
  void TearDown() override {
    if (main_) {
      EXPECT_EQ(main_->Stderr().find("Sanitizer"), std::string::npos) << main_->Stderr();
    }
    overlay_.reset();
    main_.reset();
    machine_.reset();
    fs::remove_all(dir_);
  }
  void Start(const std::string& roomUrl) {
    testsupport::WriteFile(dir_ / "liveData.json", R"({"WebSoketType":1,
      "PinBallSetting":{"ManufacturerType":0,"PinBallPort":")" + (dir_ / "pinball").string() + R"("},
      "WebSoketLiveDatas":[{"Path":")" + roomUrl + R"(","Platform":"Douyin","MsgType":4,"DataSource":0,
        "PinBallGame":{"RegistrationMsgs":[{"Type":"6","Key":"玫瑰","ExcKey":{"Score":10}},
                                           {"Type":"6","Key":"守护","UseType":7,"ExcKey":{"Score":100}}]}}]})");
    fs::create_directories(dir_ / "speech");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (std::string(SOURCE_DIR) + "/tests/support/speech:" + path).c_str(), 1);
    ::setenv("ESPEAK_STANDIN_DIR", (dir_ / "speech").c_str(), 1);
    main_ = std::make_unique<ChildProcess>(MAIN_BINARY, std::vector<std::string>{}, dir_);
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("ESPEAK_STANDIN_DIR");
    ASSERT_TRUE(testsupport::WaitForPort(testsupport::kOverlayPort)) << main_->Stderr();
    overlay_ = std::make_unique<overlay_test::OverlayClient>("127.0.0.1", testsupport::kOverlayPort);
  }
  // The next overlay message of `msgType` (others are skipped), or "(nothing)".
  std::string Next(int msgType) {
    const std::string head = R"({"MsgType":)" + std::to_string(msgType) + ",";
    for (auto m = overlay_->Next(10s); m; m = overlay_->Next(10s))
      if (m->text.rfind(head, 0) == 0) return m->text;
    return "(nothing)";
  }
  // Waits for the queue (MsgType 1) to show `oid`.
  bool QueueShows(const std::string& oid) {
    for (std::string q = Next(1); q != "(nothing)"; q = Next(1))
      if (q.find(R"("Oid":")" + oid + "\"") != std::string::npos) return true;
    return false;
  }
  // After a settlement: the emptied queue and the two clears, nothing in between.
  void ExpectCleared() {
    auto m = overlay_->Next(10s);
    EXPECT_EQ(m ? m->text : "(nothing)", R"({"MsgType":1,"Datas":[]})");
    for (int i = 0; i < 2; ++i) {
      m = overlay_->Next(10s);
      EXPECT_EQ(m ? m->text : "(nothing)", R"({"MsgType":8,"Datas":null})");
    }
  }
  std::string Spoken() {
    std::string all;
    for (const auto& run : fs::directory_iterator(dir_ / "speech")) all += testsupport::ReadFile(run.path() / "stdin") + "\n";
    return all;
  }

  fs::path dir_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<ChildProcess> main_;
  std::unique_ptr<overlay_test::OverlayClient> overlay_;
};

}  // namespace

TEST_F(PinBallGameMain, GiftsFeedBallsWinsSettleLossesRefundGuardsAndEachResultCountsOnce) {
  machine_ = std::make_unique<Machine>(dir_);
  ASSERT_TRUE(machine_->WaitLog("pinball machine on /dev/")) << machine_->Log();
  // Each later phase's gift comes 3 s after the last, once the test has ended the round before.
  Room room(dir_, "2500 " + Gift("u1", "小安", "玫瑰", 3) + "\n" +
                      "100 " + Gift("u2", "Bob", "玫瑰", 2) + "\n" +
                      // The chat comes once the thanks have been spoken: speech meanwhile is dropped.
                      R"(2500 {"Platform":"Douyin","Type":3,"Data":{"Content":"你好","User":{"Id":"u1","NickName":"小安"}}})" "\n"
                      "6600 " + Gift("u3", "守卫", "守护", 1) + "\n" +
                      "3000 " + Gift("u4", "四", "玫瑰", 1) + "\n" +
                      "3000 " + Gift("u5", "五", "玫瑰", 1) + "\n");
  Start(room.Url());

  // Two gifts: two jumping entries, ten balls paced by the feeder.
  ASSERT_TRUE(QueueShows("u2")) << main_->Stdout() << main_->Stderr();
  ASSERT_TRUE(machine_->WaitLog("← feed", 1)) << machine_->Log();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(Count(machine_->Log(), "← feed"), 6) << "balls come at least 500 ms apart";
  ASSERT_TRUE(machine_->WaitLog("← feed", 10)) << machine_->Log();
  EXPECT_TRUE(overlay_test::WaitUntil([&] { return Spoken().find("感谢小安送的玫瑰等于30猪猪") != std::string::npos; }, 5s))
      << Spoken();
  EXPECT_TRUE(overlay_test::WaitUntil([&] { return Spoken().find("小安说：你好") != std::string::npos; }, 5s)) << Spoken();

  machine_->Type("raw 00 ff 13 8a 06 07");  // garbage and a cut-off report
  std::this_thread::sleep_for(300ms);       // the line goes quiet: the piece is dropped
  machine_->Type("multiplier 3");
  EXPECT_EQ(Next(4), R"({"MsgType":4,"Datas":3})");
  machine_->Type("win");
  std::string results = Next(6);
  EXPECT_NE(results.find(R"("CurScore":90,"Card":1)"), std::string::npos) << results;
  EXPECT_NE(results.find(R"("CurScore":60,"Card":1)"), std::string::npos) << results;
  EXPECT_LT(results.find("\"u1\""), results.find("\"u2\"")) << "highest first";
  ExpectCleared();

  // A lost round: the guard gift's viewer gets 10 % of the round's 100 back.
  ASSERT_TRUE(QueueShows("u3"));
  machine_->Type("loss");
  EXPECT_EQ(Next(7), R"({"MsgType":7,"Datas":null})");
  ExpectCleared();

  // A result split over two writes settles once.
  ASSERT_TRUE(QueueShows("u4"));
  machine_->Type("raw 8a 06 07 01 05");
  machine_->Type("raw 01 00 14 dd");
  EXPECT_NE(Next(6).find(R"("Oid":"u4")"), std::string::npos);
  ExpectCleared();

  // The same result twice in one write settles once.
  ASSERT_TRUE(QueueShows("u5"));
  machine_->Type("raw 8a 06 07 01 06 01 00 15 dd 8a 06 07 01 06 01 00 15 dd");
  EXPECT_NE(Next(6).find(R"("Oid":"u5")"), std::string::npos);
  ExpectCleared();
  EXPECT_TRUE(main_->WaitForStdout("重复上报数据 8a06070106010015dd")) << main_->Stdout();
  EXPECT_FALSE(overlay_->Next(500ms)) << "nothing settled twice";
  EXPECT_TRUE(main_->Running());

  main_->Kill();
  logic::LeaderboardDB db;
  ASSERT_TRUE(db.Open((dir_ / "leaderboard.db").string()).ok());
  struct Want {
    const char* id;
    std::int64_t score, cards;
  } wants[] = {{"u1", 90, 1}, {"u2", 60, 1}, {"u3", 10, 0}, {"u4", 30, 0}, {"u5", 30, 0}};
  for (const auto& w : wants) {
    model::UserInfo u;
    ASSERT_TRUE(db.GetUser(w.id, u).ok()) << w.id;
    EXPECT_EQ(u.Score, w.score) << w.id;
    EXPECT_EQ(u.CardCount, w.cards) << w.id;
  }
}
