// The virtual pinball machine as the controller meets it: it acknowledges commands, reports the
// result of each launch by itself when asked to (alternating win and loss, each round's report
// different), and sends a result again until it is acknowledged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "controller/logic/pinball_protocol.h"
#include "controller/platform/serial_port.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace std::chrono_literals;
using pinball::Bytes;

namespace {

class MachineProcess {
 public:
  explicit MachineProcess(std::vector<std::string> args) {
    args.insert(args.begin(), PINBALL_MACHINE_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, PINBALL_MACHINE_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~MachineProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Everything the machine sends within `window`.
Bytes ReadFor(platform::SerialPort& port, std::chrono::milliseconds window) {
  Bytes all;
  auto end = std::chrono::steady_clock::now() + window;
  for (auto left = window; left > 0ms;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())) {
    std::vector<std::uint8_t> chunk;
    if (!port.Read(500, left, chunk).ok()) break;
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  return all;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

TEST(PinBallMachineTool, AcknowledgesReportsByItselfAndResendsUntilAcknowledged) {
  const std::string link = serial_test::TempDir() + "/machine";
  MachineProcess machine({"--link", link, "--auto", "alternate", "--result-delay", "100", "--resend", "600"});
  std::shared_ptr<platform::SerialPort> port;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!platform::OpenSerialPort(link, 38400, 8, port).ok() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(port) << "the machine never appeared at " << link;

  ASSERT_TRUE(port->Write(pinball::FeedFrame(17, 1)).ok());
  ASSERT_TRUE(port->Write(pinball::LaunchFrame(100)).ok());
  const Bytes win = pinball::ResultReportFrame(1, true);
  // Acknowledgements at once, the result 100 ms after the launch, then once more 600 ms later.
  EXPECT_EQ(ReadFor(*port, 1000ms), Join({pinball::MachineAckFrame(pinball::kFeed), pinball::MachineAckFrame(pinball::kLaunch), win, win}));
  ASSERT_TRUE(port->Write(pinball::ResultAckFrame()).ok());
  EXPECT_TRUE(ReadFor(*port, 700ms).empty()) << "sent again after its acknowledgement";

  ASSERT_TRUE(port->Write(pinball::LaunchFrame(60)).ok());
  EXPECT_EQ(ReadFor(*port, 400ms), Join({pinball::MachineAckFrame(pinball::kLaunch), pinball::ResultReportFrame(2, false)}));
}
