// The virtual input module as the controller meets it: it answers polls of its own modules from
// the registers typed on its console, loses and splits replies on command, and sends feedback,
// input-bit and input-state reports, write echoes and monitor bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "controller/logic/serial_input_frames.h"
#include "controller/platform/serial_port.h"
#include "tests/support/input_module_process.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace std::chrono_literals;
using namespace logic;
using serial_test::Bytes;
using testsupport::InputModuleProcess;

namespace {

// Everything that arrives within `window`.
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

std::shared_ptr<platform::SerialPort> Open(const std::string& link) {
  std::shared_ptr<platform::SerialPort> port;
  if (InputModuleProcess::WaitForLink(link)) (void)platform::OpenSerialPort(link, 9600, 8, port);
  return port;
}

}  // namespace

TEST(InputModuleTool, AnswersPollsAndSendsWhatItIsTold) {
  const std::string dir = serial_test::TempDir();
  InputModuleProcess module({"--link", dir + "/in", "--monitor-link", dir + "/monitor", "--address", "1,2"});
  auto port = Open(dir + "/in");
  auto monitor = Open(dir + "/monitor");
  ASSERT_TRUE(port && monitor) << "the module's ports never appeared";

  module.Type("set 3 5");
  module.Type("set 0 0x102 2");
  ASSERT_TRUE(ReadFor(*port, 100ms).empty());
  ASSERT_TRUE(port->Write(Join({RegisterPollFrame(1), RegisterPollFrame(2), RegisterPollFrame(9)})).ok());
  EXPECT_EQ(ReadFor(*port, 300ms), Join({RegisterReplyFrame(1, {0, 0, 0, 5, 0, 0, 0, 0}),
                                        RegisterReplyFrame(2, {0x102, 0, 0, 0, 0, 0, 0, 0})}))
      << "module 9 is not on this line";

  module.Type("drop 1");
  module.Type("split");
  ASSERT_TRUE(ReadFor(*port, 100ms).empty());
  ASSERT_TRUE(port->Write(RegisterPollFrame(1)).ok());
  EXPECT_TRUE(ReadFor(*port, 200ms).empty()) << "the dropped reply came";
  ASSERT_TRUE(port->Write(RegisterPollFrame(1)).ok());
  std::vector<std::uint8_t> first;
  ASSERT_TRUE(port->Read(500, 1000ms, first).ok());
  EXPECT_EQ(first.size(), kRegisterReplySize / 2) << "the reply was not split";
  EXPECT_EQ(Join({first, ReadFor(*port, 200ms)}), RegisterReplyFrame(1, {0, 0, 0, 5, 0, 0, 0, 0}));

  module.Type("feedback 1");
  module.Type("bits 0b1001 2");
  module.Type("report 4");
  module.Type("echo 7");
  module.Type("raw 01 02");
  module.Type("monitor 1a");
  EXPECT_EQ(ReadFor(*port, 300ms), Join({ShortReplyFrame(1, 1), InputBitsFrame(2, 9), ShortReplyFrame(1, 4),
                                        WriteEchoFrame(1, 7), Bytes{1, 2}}));
  EXPECT_EQ(ReadFor(*monitor, 100ms), Bytes{0x1a});
}

TEST(InputModuleTool, PlaysAScript) {
  const std::string dir = serial_test::TempDir();
  const std::string script = dir + "/script.txt";
  FILE* f = std::fopen(script.c_str(), "w");
  std::fputs("# a pulse, then the prize input\n300 feedback 1\n50 feedback 0\n50 report 0b100\n", f);
  std::fclose(f);
  InputModuleProcess module({"--link", dir + "/in", "--script", script});
  auto port = Open(dir + "/in");
  ASSERT_TRUE(port);
  EXPECT_EQ(ReadFor(*port, 1000ms), Join({ShortReplyFrame(1, 1), ShortReplyFrame(1, 0), ShortReplyFrame(1, 4)}));
}
