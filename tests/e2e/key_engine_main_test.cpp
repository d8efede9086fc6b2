// The real controller's key engine on a SerialType 1 port behind a pseudo-terminal, driven by
// timed executions: a guarded key is refused past its limit, and a slot-machine linkage runs its
// draw, lighting the prize's lamp on the port.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controller/PubCode/ModbusCRC.h"
#include "tests/support/process.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class KeyEngineMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_key_engine");
    device_ = std::make_unique<serial_test::FakeSerialDevice>((dir_ / "relays").string());
  }
  void TearDown() override {
    if (main_) {
      EXPECT_EQ(main_->Stderr().find("Sanitizer"), std::string::npos) << main_->Stderr();
    }
    main_.reset();
    device_.reset();
    fs::remove_all(dir_);
  }
  // Starts the controller with one SerialType 1 port holding `linkages` and a timer on `key`.
  void Start(const std::string& linkages, const std::string& key) {
    testsupport::WriteFile(dir_ / "liveData.json",
                           R"({"SerialSettings":[{"SerialPortNumber":")" + device_->link() +
                               R"(","BaudRate":9600,"SerialType":1,"KeyBoardLinkages":[)" + linkages +
                               R"(]}],"TimedExecutions":[{"TimeInterval":1,"Key":")" + key + R"("}]})");
    main_ = std::make_unique<testsupport::ChildProcess>(MAIN_BINARY, std::vector<std::string>{}, dir_);
  }
  // Every frame that arrived so far, as lower-case hexadecimal text.
  std::string ArrivedHex() {
    std::string hex;
    for (const auto& chunk : device_->WaitChunks(1000000, 0ms)) hex += pubcode::BytesToHex(chunk.bytes);
    return hex;
  }

  fs::path dir_;
  std::unique_ptr<serial_test::FakeSerialDevice> device_;
  std::unique_ptr<testsupport::ChildProcess> main_;
};

}  // namespace

TEST_F(KeyEngineMain, ATimedKeyPastItsOverloadLimitIsRefused) {
  Start(R"({"Key":"t","ExecutionMethod":0,"AbnormalTenMaxExcCount":2,"RelayModels":[
            {"RelayDesc":"lamp","ModbusSubNo":1,"RelayType":1,"TimeType":1,"RelayNumber":0,
             "Duration":10,"CloseDuration":10,"Frequency":1}]})",
        "t");
  // The execution at 1 s switches the relay; the one at 2 s is the second within 10 s: refused.
  ASSERT_TRUE(main_->WaitForStdout("过载保护 不执行", 8s)) << main_->Stdout() << main_->Stderr();
  EXPECT_NE(ArrivedHex().find("010600000001"), std::string::npos) << "the relay was switched before the limit";
  EXPECT_TRUE(main_->Running());
}

TEST_F(KeyEngineMain, ASlotMachineLinkageRunsItsDrawOnThePort) {
  Start(R"({"Key":"s","ExecutionMethod":7,"SlotMachineExecutionMethod":1,"SlotMachineType":1,
            "SlotMachineWinningNumbers":[{"Number":1,"Probability":1}],
            "SlotMachineRelays":[{"Probability":1,
              "LampRelayModel":{"RelayDesc":"lamp","ModbusSubNo":2,"RelayType":1,"RelayNumber":3,
                                "TimeType":1,"CloseDuration":1,"Frequency":1}}]})",
        "s");
  ASSERT_TRUE(main_->WaitForStdout("盲盒模式开始", 8s)) << main_->Stdout();
  ASSERT_TRUE(main_->WaitForStdout("盲盒模式结束", 15s)) << main_->Stdout();
  const std::string out = main_->Stdout();
  EXPECT_NE(out.find("中奖的索引"), std::string::npos) << out;
  // The prize's lamp, board 2 register 3, went on and off during the draw.
  const std::string hex = ArrivedHex();
  EXPECT_NE(hex.find("020600030001"), std::string::npos) << hex;
  EXPECT_NE(hex.find("020600030000"), std::string::npos) << hex;
  EXPECT_TRUE(main_->Running());
}
