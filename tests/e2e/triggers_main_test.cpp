// The real controller's timed executions and laser rig behind a pseudo-terminal: a timer switches
// a relay again and again, and on a laser rig the timed fire and level keys drive the shot, level
// and beam relays. This machine has no keyboard, so the controller also shows it runs on
// without its keyboard listener.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controller/PubCode/ModbusCRC.h"
#include "tests/support/process.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class TriggersMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_triggers");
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

  // Starts the controller with port 0 on the pty and the rest of the configuration in `rest`.
  void Start(const std::string& port, const std::string& rest) {
    testsupport::WriteFile(dir_ / "liveData.json", R"({"SerialSettings":[{"SerialPortNumber":")" + device_->link() +
                                                       R"(","BaudRate":9600,)" + port + "}]," + rest + "}");
    main_ = std::make_unique<testsupport::ChildProcess>(MAIN_BINARY, std::vector<std::string>{}, dir_);
  }

  std::string ArrivedHex() {
    std::string hex;
    for (const auto& chunk : device_->WaitChunks(1000000, 0ms)) hex += pubcode::BytesToHex(chunk.bytes);
    return hex;
  }

  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  // Waits until every frame of `frames` (hex without CRC) has arrived `times` times.
  bool WaitForFrames(const std::vector<std::string>& frames, std::size_t times, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string hex = ArrivedHex();
      bool all = true;
      for (const auto& f : frames) all = all && Count(hex, f + pubcode::ModbusCRC(f)) >= times;
      if (all) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  fs::path dir_;
  std::unique_ptr<serial_test::FakeSerialDevice> device_;
  std::unique_ptr<testsupport::ChildProcess> main_;
};

}  // namespace

TEST_F(TriggersMain, ATimedKeySwitchesARelayEveryInterval) {
  Start(R"("SerialType":0,"KeyBoardLinkages":[{"Key":"r","ExecutionMethod":0,"RelayModels":[
           {"RelayDesc":"lamp","ModbusSubNo":1,"RelayType":1,"TimeType":1,"RelayNumber":2,
            "Duration":10,"CloseDuration":10,"Frequency":1}]}])",
        R"("TimedExecutions":[{"TimeInterval":1,"Key":"r"},{"TimeInterval":0,"Key":"r"}])");
  // Board 1, relay 2 goes on and off once per second.
  EXPECT_TRUE(WaitForFrames({"010600020001", "010600020000"}, 2, 10s)) << ArrivedHex() << main_->Stdout();
  EXPECT_TRUE(main_->Running()) << "the controller runs on without a keyboard";
}

TEST_F(TriggersMain, OnALaserRigTheTimedKeysFireAndHoldALevel) {
  // The port's own linkage for "1" is not used on a laser rig.
  Start(R"("SerialType":0,"KeyBoardLinkages":[{"Key":"1","ExecutionMethod":0,"RelayModels":[
           {"RelayDesc":"unused","ModbusSubNo":1,"RelayType":1,"TimeType":1,"RelayNumber":3,
            "Duration":10,"CloseDuration":10,"Frequency":1}]}])",
        R"("DeviceType":4,"TimedExecutions":[{"TimeInterval":1,"Key":"1"},{"TimeInterval":2,"Key":"2"}])");
  // The shot (register 51) before the first level, then the level (register 1) and the beam it
  // lets the next shots hold (register 0).
  EXPECT_TRUE(WaitForFrames({"010600330001", "010600330000", "010600010001", "010600000001"}, 1, 10s))
      << ArrivedHex() << main_->Stdout();
  EXPECT_EQ(ArrivedHex().find("010600030001"), std::string::npos);
  EXPECT_TRUE(main_->Running());
}
