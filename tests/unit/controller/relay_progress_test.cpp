// The progress relay task on a pseudo-terminal port 0, with the clock in manual mode: it switches
// the global relays from ExecutionIndex up to ExecutionCount, one every 500 ms, each going off a
// second later. The task runs for ever, so it has a test program of its own.
#include "controller/logic/relay_cascade.h"

#include <gtest/gtest.h>

#include "common/task.h"
#include "tests/unit/controller/relay_test_support.h"

using namespace logic;
using namespace relay_test;
using serial_test::Hex;
using serial_test::OutputTap;

namespace {

TEST(ProgressRelays, SwitchesTheGlobalRelaysUpToTheTarget) {
  common::Clock::SetManual();
  Ports ports;
  ports.Build({99});
  auto& device = ports[0];
  model::RelayModel lamp;
  lamp.RelayType = 0;  // logged and counted, not switched
  lamp.ModbusSubNo = 2;
  lamp.RelayNumber = 7;
  // The relays' own timing is not used.
  app::MutableSettingModel().RelayModels = {ModbusRelay(0, 1, 5, 5), lamp, ModbusRelay(2, 1, 5, 5)};
  app::SettingLoaded = true;
  OutputTap err(2);
  std::thread([] { ProgressRelayTask(); }).detach();  // runs until the program ends
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));

  app::ExecutionCount = 2;
  Step(kProgressPoll);  // t = 0: relay 0 on
  EXPECT_EQ(Hex(device.WaitBytes(8, 2s)), Hex(FromHex("010600000001480a")));
  AdvanceWhenWaiting(kProgressOnTime - 1ms);
  EXPECT_TRUE(NothingMore(device, 8));
  Step(1ms);  // t = 500: off task for relay 0; relay 1 is no Modbus relay
  ASSERT_TRUE(common::Clock::AwaitWaiters(2));
  EXPECT_EQ(app::ExecutionIndex.load(), 2) << "the target stops the task";
  EXPECT_TRUE(err.WaitFor("[继电器执行] 2-7\n", 1s)) << err.Text();
  Step(kProgressOffDelay);  // t = 1500: relay 0 off
  EXPECT_EQ(Hex(device.WaitBytes(16, 2s)).substr(8 * 3), Hex(FromHex("01060000000089ca")));

  // A target beyond the list ends at its last relay.
  app::ExecutionCount = 10;
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  Step(kProgressPoll);
  EXPECT_EQ(Hex(device.WaitBytes(24, 2s)).substr(16 * 3), Hex(FromHex("010600020001e9ca")));
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  Step(kProgressOnTime);
  ASSERT_TRUE(common::Clock::AwaitWaiters(2));
  Step(kProgressOffDelay);
  EXPECT_EQ(Hex(device.WaitBytes(32, 2s)).substr(24 * 3), Hex(FromHex("010600020000280a")));
  EXPECT_EQ(app::ExecutionIndex.load(), 3);
  EXPECT_TRUE(NothingMore(device, 32));
}

}  // namespace
