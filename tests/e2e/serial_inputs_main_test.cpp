// The real controller's serial inputs, driven by virtual input modules on pseudo-terminals: a
// monitor byte and a reported input state each run their keys, seen as relay frames on another
// port, a polled level runs its key, and after the module is unplugged and plugged in again the
// controller listens to it again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controller/PubCode/ModbusCRC.h"
#include "tests/support/input_module_process.h"
#include "tests/support/process.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::InputModuleProcess;

namespace {

// Relay `n` of board 1 on for 10 ms: frames 01 06 00 0n 00 01 and ... 00 00.
std::string Relay(int n, const std::string& key, const std::string& monitorCode = "") {
  return R"({"Key":")" + key + R"(","MonitorCode":")" + monitorCode +
         R"(","RelayModels":[{"RelayDesc":"r","ModbusSubNo":1,"RelayType":1,"TimeType":1,"RelayNumber":)" +
         std::to_string(n) + R"(,"Duration":10,"CloseDuration":10,"Frequency":1}]})";
}

std::string On(int n) {
  std::string f = "0106000" + std::to_string(n) + "0001";
  return f + pubcode::ModbusCRC(f);
}

class SerialInputsMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_serial_inputs");
    relays_ = std::make_unique<serial_test::FakeSerialDevice>((dir_ / "relays").string());
  }
  void TearDown() override {
    if (main_) {
      EXPECT_EQ(main_->Stderr().find("Sanitizer"), std::string::npos) << main_->Stderr();
    }
    main_.reset();
    reports_.reset();
    levels_.reset();
    relays_.reset();
    fs::remove_all(dir_);
  }

  std::string Link(const char* name) { return (dir_ / name).string(); }

  void StartReports() {
    reports_ = std::make_unique<InputModuleProcess>(
        std::vector<std::string>{"--link", Link("reports"), "--monitor-link", Link("monitor")});
    ASSERT_TRUE(InputModuleProcess::WaitForLink(Link("reports")) && InputModuleProcess::WaitForLink(Link("monitor")));
  }

  std::size_t Arrived(const std::string& frame) {
    std::string hex;
    for (const auto& chunk : relays_->WaitChunks(1000000, 0ms)) hex += pubcode::BytesToHex(chunk.bytes);
    std::size_t n = 0;
    for (auto at = hex.find(frame); at != std::string::npos; at = hex.find(frame, at + frame.size())) ++n;
    return n;
  }
  bool WaitForFrame(const std::string& frame, std::size_t times, std::chrono::seconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Arrived(frame) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  fs::path dir_;
  std::unique_ptr<serial_test::FakeSerialDevice> relays_;
  std::unique_ptr<InputModuleProcess> reports_, levels_;
  std::unique_ptr<testsupport::ChildProcess> main_;
};

}  // namespace

TEST_F(SerialInputsMain, MonitorBytesReportedStatesAndPolledLevelsRunTheirKeysAndSurviveAReplug) {
  StartReports();
  levels_ = std::make_unique<InputModuleProcess>(std::vector<std::string>{"--link", Link("levels")});
  ASSERT_TRUE(InputModuleProcess::WaitForLink(Link("levels")));
  testsupport::WriteFile(dir_ / "liveData.json", R"({"MonitorSerialPortNumber":")" + Link("monitor") + R"(",
    "FeedbackSignalCounts":[{"ModbusSubNo":1,"InputNumber":2,"FeedbackLevelType":1,"Key":"prize"}],
    "SerialSettings":[
      {"SerialDesc":"relays","SerialPortNumber":")" + relays_->link() + R"(","BaudRate":9600,"SerialType":0,
       "KeyBoardLinkages":[)" + Relay(1, "m", "1a") + "," + Relay(2, "prize") + "," + Relay(3, "level") + R"(]},
      {"SerialDesc":"reports","SerialPortNumber":")" + Link("reports") + R"(","BaudRate":9600,"ListeningType":6,
       "SlotMachineSignals":[{"ModbusSubNo":1}]},
      {"SerialDesc":"levels","SerialPortNumber":")" + Link("levels") + R"(","BaudRate":9600,"ListeningType":2,
       "CumulativeCountFeedbackSignals":[{"SignalNumber":3,"TriggerLevel":5,"Key":"level"}]}]})");
  main_ = std::make_unique<testsupport::ChildProcess>(MAIN_BINARY, std::vector<std::string>{}, dir_);
  ASSERT_TRUE(main_->WaitForStdout("监管串口 配置成功")) << main_->Stdout() << main_->Stderr();
  ASSERT_TRUE(main_->WaitForStdout("串口【levels】配置成功")) << main_->Stdout();

  reports_->Type("monitor 1a");
  EXPECT_TRUE(main_->WaitForStdout("执行命令1a")) << main_->Stdout();
  EXPECT_TRUE(WaitForFrame(On(1), 1)) << main_->Stdout();

  reports_->Type("report 0b100");  // input 2 of module 1: the prize record's key
  EXPECT_TRUE(WaitForFrame(On(2), 1)) << main_->Stdout();
  EXPECT_TRUE(main_->WaitForStdout("输入状态 [{1 [0 0 1 0 0 0 0 0]}]")) << main_->Stdout();

  levels_->Type("set 3 5");
  EXPECT_TRUE(main_->WaitForStdout("触发了按键level 0")) << main_->Stdout();
  EXPECT_TRUE(WaitForFrame(On(3), 1)) << main_->Stdout();

  // Unplugged and plugged in again under the same names: both ports are read again.
  reports_.reset();
  ASSERT_TRUE(main_->WaitForStderr("等待串口恢复")) << main_->Stderr();
  StartReports();
  ASSERT_TRUE(main_->WaitForStderr("[监管串口] " + Link("monitor") + " 已重新连接")) << main_->Stderr();
  reports_->Type("monitor 1a");
  EXPECT_TRUE(WaitForFrame(On(1), 2)) << main_->Stdout();
  // The reporting port's listener opens it again at its next pause; reports from then on count.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Arrived(On(2)) < 2 && std::chrono::steady_clock::now() < deadline) {
    reports_->Type("report 0b100");
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GE(Arrived(On(2)), 2u) << main_->Stdout() << main_->Stderr();
  EXPECT_TRUE(main_->Running());
}
