// The real controller on the virtual pinball machine, in both protocols: the link comes up on the
// machine's device, a multiplier report reaches the overlays and is acknowledged, a won and a
// lost round end it (the game empties its queue and votes on the overlays), and a repeated
// result is neither settled nor acknowledged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The virtual machine in `dir`, its console on a pipe the test types into, its output in a file.
class VirtualMachine {
 public:
  VirtualMachine(const fs::path& dir, int protocol) : dir_(dir) {
    int in[2];
    if (::pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "machine.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{PINBALL_MACHINE_BINARY, "--protocol", std::to_string(protocol), "--link",
                                  (dir / "pinball").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, PINBALL_MACHINE_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    console_ = in[1];
  }
  ~VirtualMachine() {
    if (console_ >= 0) ::close(console_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Type(const std::string& line) { (void)!::write(console_, (line + "\n").data(), line.size() + 1); }
  std::string Log() const { return testsupport::ReadFile(dir_ / "machine.txt"); }
  bool WaitLog(const std::string& text, int count = 1) const {
    return overlay_test::WaitUntil([&] { return Count(Log(), text) >= count; }, 10000ms);
  }
  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int console_ = -1;
};

class PinBallMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
  }
  // The machine, then the controller configured for it, then an overlay.
  void Start(int protocol) {
    dir_ = testsupport::FreshDir("main_pinball");
    machine_ = std::make_unique<VirtualMachine>(dir_, protocol);
    ASSERT_TRUE(machine_->WaitLog("pinball machine on /dev/")) << machine_->Log();
    testsupport::WriteFile(dir_ / "liveData.json", R"({"PinBallSetting":{"ManufacturerType":)" + std::to_string(protocol) +
                                                       R"(,"PinBallPort":")" + (dir_ / "pinball").string() + R"("}})");
    main_ = std::make_unique<testsupport::ChildProcess>(MAIN_BINARY, std::vector<std::string>{}, dir_);
    ASSERT_TRUE(main_->WaitForStdout("弹珠机串口【" + (dir_ / "pinball").string() + "】配置成功")) << main_->Stdout();
    ASSERT_TRUE(testsupport::WaitForPort(testsupport::kOverlayPort));
    overlay_ = std::make_unique<overlay_test::OverlayClient>("127.0.0.1", testsupport::kOverlayPort);
    ASSERT_TRUE(main_->WaitForStdout("1\n")) << "the overlay is listed";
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
  std::string NextOverlay() {
    auto m = overlay_->Next(10000ms);
    return m ? m->text : "(nothing)";
  }
  // The round's end empties the (here empty) queue and the votes.
  void ExpectRoundCleared() {
    EXPECT_EQ(NextOverlay(), R"({"MsgType":1,"Datas":[]})");
    EXPECT_EQ(NextOverlay(), R"({"MsgType":8,"Datas":null})");
    EXPECT_EQ(NextOverlay(), R"({"MsgType":8,"Datas":null})");
  }
  bool WaitErr(const std::string& text) {
    return overlay_test::WaitUntil([&] { return main_->Stderr().find(text) != std::string::npos; }, 10000ms);
  }

  fs::path dir_;
  std::unique_ptr<VirtualMachine> machine_;
  std::unique_ptr<testsupport::ChildProcess> main_;
  std::unique_ptr<overlay_test::OverlayClient> overlay_;
};

}  // namespace

TEST_F(PinBallMain, BinaryMachineReportsReachTheOverlaysAndTheRoundsEnd) {
  Start(0);
  machine_->Type("multiplier 3");
  EXPECT_EQ(NextOverlay(), R"({"MsgType":4,"Datas":3})");
  EXPECT_TRUE(machine_->WaitLog("← ack multiplier [8a 03 06 04 0d dd]")) << machine_->Log();

  machine_->Type("win");
  ExpectRoundCleared();
  EXPECT_TRUE(machine_->WaitLog("← ack result [8a 03 07 04 0e dd]")) << machine_->Log();

  // The same report once more, as a machine that missed the acknowledgement would send it.
  machine_->Type("raw 8a 06 07 01 00 01 00 0f dd");
  EXPECT_TRUE(main_->WaitForStdout("重复上报数据 8a0607010001000fdd")) << main_->Stdout();
  machine_->Type("loss");
  EXPECT_EQ(NextOverlay(), R"({"MsgType":7,"Datas":null})");
  ExpectRoundCleared();
  EXPECT_TRUE(machine_->WaitLog("← ack result", 2));
  EXPECT_EQ(VirtualMachine::Count(machine_->Log(), "← ack result"), 2) << "a repeat was acknowledged";
  EXPECT_FALSE(overlay_->Next(300ms)) << "a repeat was settled";
  EXPECT_TRUE(main_->Running());
}

TEST_F(PinBallMain, JsonMachineReportsAreShownAndEachResultIsFollowedByRecovery) {
  Start(1);
  machine_->Type("ping");
  EXPECT_TRUE(main_->WaitForStdout("丢弃数据 {\"Ping\":1}")) << main_->Stdout();
  machine_->Type("multiplier 4");
  EXPECT_EQ(NextOverlay(), R"({"MsgType":4,"Datas":4})");
  EXPECT_TRUE(main_->WaitForStdout("当前倍数 4"));
  machine_->Type("win");
  EXPECT_TRUE(main_->WaitForStdout("成功")) << main_->Stdout();
  ExpectRoundCleared();
  EXPECT_TRUE(machine_->WaitLog("← 恢复 recover")) << machine_->Log();
  EXPECT_TRUE(main_->Running());
}
