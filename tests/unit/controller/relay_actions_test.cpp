// The relay action and the direct device writes on pseudo-terminal ports, byte for byte and in
// arrival order, with the clock in manual mode: every on-time and off-time passes only when the
// test advances it. Port 0 has the relay grid of SerialType 0 (its single-relay queues); port 1
// takes the LED frames.
#include "controller/logic/burstBalloon.h"

#include <gtest/gtest.h>

#include "common/json_codec.h"
#include "controller/logic/serial_input_states.h"
#include "tests/unit/controller/relay_test_support.h"

using namespace logic;
using namespace relay_test;
using serial_test::Hex;
using serial_test::OutputTap;

namespace {

enum Port : std::int64_t { kRelayPort, kLedPort };

constexpr std::size_t kRelayFrameSize = 8;
constexpr std::size_t kLedFrameSize = 13;
// The relay the press-down accumulator counts; no other test drives it.
constexpr std::int64_t kPressRelay = 6;

class RelayActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::Clock::SetManual();
    auto& egg = app::MutableSettingModel().PressurizedEggSetting;
    egg.IsOpend = 1;
    egg.PressDownEndTime = 5000;
    egg.PressDownRelayNumber = kPressRelay;
    egg.ResetWaitingTime = 200;
    egg.ResetKey = "reset";
    egg.LoadingMaterialsKey = "load";
    egg.CompactionKey = "compact";
    ports_.Build({0, 99}, [](std::size_t p, model::SerialSettingModel& e) {
      // Three input modules on port 0: two on board 1, one on board 2.
      if (p == kRelayPort) e.SlotMachineSignals = {{1, {}}, {1, {}}, {2, {}}};
    });
    ResetInputStates(kRelayPort, 3);
    overlay_.Start();
    keys_.Install();
  }
  static void TearDownTestSuite() {
    overlay_.Stop();
    SetRelayKeyRunner({});
  }

  void SetUp() override {
    // Frames of this test never wait on the writer's gap after the last test's frames.
    Step(kFrameGap);
    ports_[kRelayPort].Clear();
    ports_[kLedPort].Clear();
    keys_.Clear();
  }

  static inline Ports ports_;
  static inline OverlayCollector overlay_;
  static inline KeyRecorder keys_;
};

TEST_F(RelayActions, EachRepetitionSwitchesOnThenOffAfterItsTimes) {
  auto& device = ports_[kRelayPort];
  model::RelayModel relay = ModbusRelay(0, 0, 1000, 500);  // board 0 is addressed as 1
  relay.Frequency = 2;
  Running action([&] { OpenRelay2(kRelayPort, relay); });
  const std::string on = "010600000001480a", off = "01060000000089ca";

  EXPECT_EQ(Hex(device.WaitBytes(8, 2s)), Hex(FromHex(on)));
  AdvanceWhenWaiting(999ms);
  EXPECT_TRUE(NothingMore(device, 8)) << "off only after the full on-time";
  Step(1ms);
  EXPECT_EQ(Hex(device.WaitBytes(16, 2s)), Hex(Concat({on, off})));
  AdvanceWhenWaiting(499ms);
  EXPECT_TRUE(NothingMore(device, 16)) << "the second repetition waits for the off-time";
  Step(1ms);
  EXPECT_EQ(device.WaitBytes(24, 2s).size(), 24u);
  AdvanceWhenWaiting(1000ms);
  EXPECT_EQ(Hex(device.WaitBytes(32, 2s)), Hex(Concat({on, off, on, off})));
  EXPECT_FALSE(action.Done(50ms)) << "the last off-time is part of the action";
  AdvanceWhenWaiting(500ms);
  EXPECT_TRUE(action.Done());
}

TEST_F(RelayActions, UnitsOfTheWaits) {
  auto& device = ports_[kRelayPort];
  // A0 relay in seconds: on, 1 s, off, 2 s.
  model::RelayModel a0;
  a0.RelayType = 0;
  a0.TimeType = 0;
  a0.Duration = 1;
  a0.CloseDuration = 2;
  {
    Running action([&] { OpenRelay2(kRelayPort, a0); });
    EXPECT_EQ(Hex(device.WaitBytes(4, 2s)), "a0 01 01 a2");
    AdvanceWhenWaiting(999ms);
    EXPECT_TRUE(NothingMore(device, 4));
    Step(1ms);
    EXPECT_EQ(Hex(device.WaitBytes(8, 2s)), "a0 01 01 a2 a0 01 00 a1");
    AdvanceWhenWaiting(1999ms);
    EXPECT_FALSE(action.Done(50ms));
    Step(1ms);
    EXPECT_TRUE(action.Done());
  }
  // WaitDuration counts milliseconds for any TimeType but 0; the other waits of an unknown
  // TimeType are skipped.
  device.Clear();
  model::RelayModel odd = ModbusRelay(1, 1, 5000, 0);
  odd.TimeType = 7;
  odd.WaitDuration = 300;
  Running action([&] { OpenRelay2(kRelayPort, odd); });
  AdvanceWhenWaiting(299ms);
  EXPECT_TRUE(NothingMore(device, 0));
  Step(1ms);
  EXPECT_EQ(device.WaitBytes(8, 2s).size(), 8u);
  EXPECT_TRUE(action.Done()) << "Duration of TimeType 7 is not waited";
}

TEST_F(RelayActions, AbsurdOnTimeIsClampedToOneHour) {
  auto& device = ports_[kRelayPort];
  model::RelayModel relay = ModbusRelay(2, 2, 0, 1);
  relay.TimeType = 0;
  relay.Duration = std::numeric_limits<std::int64_t>::max();  // seconds
  Running action([&] { OpenRelay2(kRelayPort, relay); });
  EXPECT_EQ(device.WaitBytes(8, 2s).size(), 8u);
  AdvanceWhenWaiting(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(1)) - 1ms);
  EXPECT_TRUE(NothingMore(device, 8));
  Step(1ms);
  EXPECT_EQ(device.WaitBytes(16, 2s).size(), 16u) << "off after the clamped hour";
  AdvanceWhenWaiting(1s);
  EXPECT_TRUE(action.Done());
}

TEST_F(RelayActions, CloseDurationZeroLeavesTheRelayOn) {
  auto& device = ports_[kRelayPort];
  Running action([&] { OpenRelay2(kRelayPort, ModbusRelay(3, 1, 100, 0)); });
  EXPECT_EQ(device.WaitBytes(8, 2s).size(), 8u);
  AdvanceWhenWaiting(100ms);
  EXPECT_TRUE(action.Done());
  EXPECT_TRUE(NothingMore(device, 8));
}

// CloseDuration -1: the next action for the same relay follows at once, so the relay stays on
// and goes off only after the last one.
TEST_F(RelayActions, MinusOneSwitchesOffOnlyAfterTheLastQueuedAction) {
  auto& device = ports_[kRelayPort];
  auto queue = mapSerialRelayMsg.get(RelayQueueKey(kRelayPort, 2, 1));
  ASSERT_TRUE(queue);
  for (int k = 0; k < 3; ++k) (*queue)->put(ModbusRelay(2, 1, 100, -1));
  const std::string on = "010600020001e9ca", off = "010600020000280a";
  for (std::size_t k = 1; k <= 3; ++k) {
    ASSERT_EQ(device.WaitBytes(k * kRelayFrameSize, 2s).size(), k * kRelayFrameSize) << "action " << k;
    AdvanceWhenWaiting(100ms);
  }
  EXPECT_EQ(Hex(device.WaitBytes(32, 2s)), Hex(Concat({on, on, on, off})));
  EXPECT_TRUE(NothingMore(device, 32));
}

TEST_F(RelayActions, RawFramesFollowTheQueueTestAndPrintTheQueueLength) {
  auto& device = ports_[kRelayPort];
  OutputTap out(1);
  model::RelayModel raw = ModbusRelay(3, 2, 100, -1);
  raw.RelayType = 2;
  raw.DurationHex = "aa01";
  raw.CloseDurationHex = "aa00";
  auto queue = mapSerialRelayMsg.get(RelayQueueKey(kRelayPort, 3, 2));
  ASSERT_TRUE(queue);
  (*queue)->put(raw);
  (*queue)->put(raw);
  ASSERT_EQ(device.WaitBytes(2, 2s).size(), 2u);
  AdvanceWhenWaiting(100ms);
  ASSERT_EQ(device.WaitBytes(4, 2s).size(), 4u);
  AdvanceWhenWaiting(100ms);
  EXPECT_EQ(Hex(device.WaitBytes(6, 2s)), "aa 01 aa 01 aa 00");
  EXPECT_TRUE(out.WaitFor("队列长度 1\n", 2s)) << out.Text();
  EXPECT_TRUE(out.WaitFor("队列长度 0\n", 2s)) << out.Text();
}

TEST_F(RelayActions, RawRelayWithoutItsOffFrameSendsNothingAndEndsAtOnce) {
  model::RelayModel raw = ModbusRelay(0, 3, 1000, 1000);
  raw.RelayType = 2;
  raw.DurationHex = "aa01";
  raw.Frequency = 3;
  raw.WebSoketData.DataTag = "raw-incomplete";
  raw.LEDDisplay = {1, kLedPort, 4, 0};
  OpenRelay2(kRelayPort, raw);  // no clock needed: nothing is waited
  EXPECT_TRUE(NothingMore(ports_[kRelayPort], 0));
  EXPECT_EQ(overlay_.Wait("raw-incomplete", 2, 100ms).size(), 1u) << "the first repetition's tag, then the end";
  EXPECT_EQ(Hex(Pump(ports_[kLedPort], kLedFrameSize)), Hex(LEDDisplayFrame(4, 1)));
  EXPECT_TRUE(NothingMore(ports_[kLedPort], kLedFrameSize)) << "no closing 0 on the display";
}

TEST_F(RelayActions, AllChannelWriteThenAllOff) {
  auto& device = ports_[kRelayPort];
  model::RelayModel board = ModbusRelay(0, 2, 50, 20);
  board.RelayNumbers = {1, 0, 1, 0, 0, 0, 0, 0};
  Running action([&] { OpenRelay2(kRelayPort, board); });
  EXPECT_EQ(Hex(device.WaitBytes(25, 2s)), Hex(FromHex("021000000008100001000000010000000000000000000088d4")));
  AdvanceWhenWaiting(50ms);
  EXPECT_EQ(Hex(device.WaitBytes(33, 2s)).substr(25 * 3), Hex(FromHex("020600340000c837")));
  AdvanceWhenWaiting(20ms);
  EXPECT_TRUE(action.Done());
}

TEST_F(RelayActions, FrameThatCannotBeBuiltIsSkippedWithOneLogLine) {
  struct Case {
    std::int64_t sub;
    std::vector<std::int64_t> numbers;
    std::string field;
  } cases[] = {{300, {}, "ModbusSubNo 300 is outside 0-255"}, {1, {1, 0, 1}, "RelayNumbers has 3 entries"}};
  for (const auto& c : cases) {
    OutputTap err(2);
    model::RelayModel relay = ModbusRelay(1, c.sub, 100, 100);
    relay.RelayNumbers = c.numbers;
    relay.Frequency = 3;
    OpenRelay2(kRelayPort, relay);  // no frames, so nothing to wait for
    const std::string log = err.Text();
    const auto first = log.find(c.field);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(c.field, first + 1), std::string::npos) << "one line per action: " << log;
    EXPECT_TRUE(NothingMore(ports_[kRelayPort], 0)) << c.field;
  }
}

TEST_F(RelayActions, TagsAndLedSideEffectsOnEveryRepetition) {
  auto& leds = ports_[kLedPort];
  model::RelayModel relay;
  relay.RelayType = -1;  // no relay frame: only the tag and the display
  relay.Frequency = 2;
  relay.TimeType = 0;
  relay.Duration = 4;
  relay.WebSoketData.DataTag = "lamp";

  relay.LEDDisplay = {1, kLedPort, 3, 0};  // shows the repetition, then 0
  OpenRelay2(kRelayPort, relay);
  EXPECT_EQ(overlay_.Wait("lamp", 2), (std::vector<std::string>(2, R"({"DataTag":"lamp","DataType":1,"DataValue":0})")));
  Bytes shown = Pump(leds, 3 * kLedFrameSize);
  EXPECT_EQ(Hex(shown), Hex(LEDDisplayFrame(3, 1)) + " " + Hex(LEDDisplayFrame(3, 2)) + " " + Hex(LEDDisplayFrame(3, 0)));

  leds.Clear();
  relay.LEDDisplay = {2, kLedPort, 5, 0};  // adds the on-time in seconds to the countdown, shows 0
  OpenRelay2(kRelayPort, relay);
  EXPECT_EQ(mapLEDModbuMaxCount.get(LEDCounterKey(kLedPort, 5)), 8);
  EXPECT_EQ(Hex(Pump(leds, kLedFrameSize)), Hex(LEDDisplayFrame(5, 0)));

  leds.Clear();
  relay.LEDDisplay = {6, kLedPort, 7, 0};  // one less on display 1, whatever ModbusNo says
  mapLEDModbuMaxCount.set(LEDCounterKey(kLedPort, 1), 10);
  OpenRelay2(kRelayPort, relay);
  EXPECT_EQ(mapLEDModbuMaxCount.get(LEDCounterKey(kLedPort, 1)), 8);
  EXPECT_EQ(Hex(Pump(leds, 2 * kLedFrameSize)), Hex(LEDDisplayFrame(1, 9)) + " " + Hex(LEDDisplayFrame(1, 8)));
  EXPECT_TRUE(NothingMore(leds, 2 * kLedFrameSize)) << "no closing 0 for this display type";
}

TEST_F(RelayActions, SubSequencesRunAlongsideTheMainAction) {
  auto& device = ports_[kRelayPort];
  model::RelayModel main = ModbusRelay(0, 1, 100, 100);
  main.SubRelayModels_02 = {ModbusRelay(1, 1, 100, 100)};
  Running action([&] { OpenRelay2(kRelayPort, main); });
  Bytes stream = Pump(device, 4 * kRelayFrameSize, 5ms);
  ASSERT_EQ(stream.size(), 4 * kRelayFrameSize);
  // Both relays are on before either goes off.
  for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(stream[k * kRelayFrameSize + 5], 1) << "frame " << k << ": " << Hex(stream);
  for (std::size_t k = 2; k < 4; ++k) EXPECT_EQ(stream[k * kRelayFrameSize + 5], 0) << "frame " << k << ": " << Hex(stream);
  EXPECT_NE(stream[3], stream[kRelayFrameSize + 3]) << "one frame for each relay";
  // Both off-times run; the sub-sequence's task must be done before the next test.
  AdvanceWhenWaiting(200ms, 2);
  EXPECT_TRUE(action.Done());
}

TEST_F(RelayActions, ConditionKeysRunForTheModulesShowingTheState) {
  auto rows = *SerialInputStates.get(kRelayPort);
  (*rows)[0].inputs[3] = 1;  // board 1, input 3
  (*rows)[0].inputs[7] = 1;  // board 1, input 7
  (*rows)[2].inputs[3] = 1;  // board 2: not the relay's board
  OutputTap out(1);
  model::RelayModel relay;
  relay.RelayType = -1;
  relay.ModbusSubNo = 1;
  relay.RelayNumber = 3;
  relay.ExecutionConditionState = 1;
  relay.ExecutionKey = "cond";
  relay.ExecutionKeyCount = 2;
  OpenRelay2(kRelayPort, relay);
  EXPECT_EQ(keys_.Wait(2), (std::vector<std::string>{"cond/0", "cond/0"}));
  EXPECT_TRUE(out.WaitFor("状太 [0 0 0 1 0 0 0 1]\n", 1s)) << out.Text();

  // State 0 holds on the second module of board 1, whose inputs are all 0.
  keys_.Clear();
  relay.ExecutionConditionState = 0;
  relay.ExecutionKeyCount = 1;
  OpenRelay2(kRelayPort, relay);
  EXPECT_EQ(keys_.Wait(1), (std::vector<std::string>{"cond/0"}));

  // A channel outside the module's inputs names no input: -1 must not read the input before the
  // second row (which would be the first row's input 7, active here).
  keys_.Clear();
  relay.ExecutionConditionState = 1;
  for (std::int64_t channel : {-1, 8}) {
    relay.RelayNumber = channel;
    OpenRelay2(kRelayPort, relay);
  }
  EXPECT_TRUE(keys_.Wait(1, 100ms).empty());
  for (auto& row : *rows) {
    for (auto& input : row.inputs) input = 0;
  }
}

// The press relay, without frames (so nothing is waited), on once for `duration`.
model::RelayModel PressRelay(std::int64_t timeType, std::int64_t duration) {
  model::RelayModel press;
  press.RelayType = -1;
  press.RelayNumber = kPressRelay;
  press.TimeType = timeType;
  press.Duration = duration;
  press.Frequency = 1;
  return press;
}

// On-time of relay kPressRelay accumulates; the action whose addition reaches 5000 ms fires the
// reset keys once, in a task of its own after ResetWaitingTime.
TEST_F(RelayActions, PressDownResetFiresOnceFromTheCrossingAction) {
  app::PressurizedEggPressDownEndTime = 0;
  OutputTap out(1);
  const model::RelayModel press = PressRelay(0, 2);  // 2 s
  OpenRelay2(kRelayPort, press);
  OpenRelay2(kRelayPort, press);
  EXPECT_EQ(app::PressurizedEggPressDownEndTime.load(), 4000);
  EXPECT_TRUE(out.WaitFor("下压时间累计 4000\n", 1s));
  {
    // The crossing action returns while its reset waits: the reset is not run on its task.
    Running crossing([&] { OpenRelay2(kRelayPort, press); });
    EXPECT_TRUE(crossing.Done()) << "the crossing action waited for its own reset";
    AdvanceWhenWaiting(199ms);
    EXPECT_TRUE(keys_.Wait(1, 50ms).empty()) << "reset keys before ResetWaitingTime";
    Step(1ms);
  }
  EXPECT_EQ(keys_.Wait(3), (std::vector<std::string>{"reset/0", "load/0", "compact/0"}));
  // Actions that end above the mark without crossing it fire nothing (the real LoadingMaterials
  // key would have cleared the accumulator; this recorder leaves it at 6000).
  model::RelayModel other = press;
  other.RelayNumber = 0;
  OpenRelay2(kRelayPort, press);
  OpenRelay2(kRelayPort, other);
  EXPECT_EQ(app::PressurizedEggPressDownEndTime.load(), 8000);
  common::Clock::Advance(1s);
  EXPECT_EQ(keys_.Wait(4, 100ms).size(), 3u) << "fired again by an action that did not cross";
}

TEST_F(RelayActions, PressDownCrossedByManyActionsAtOnceFiresOnce) {
  app::PressurizedEggPressDownEndTime = 0;
  const model::RelayModel press = PressRelay(1, 1000);  // 1000 ms
  std::vector<std::thread> actions;
  for (int k = 0; k < 12; ++k) actions.emplace_back([&] { OpenRelay2(kRelayPort, press); });
  for (auto& t : actions) t.join();
  EXPECT_EQ(app::PressurizedEggPressDownEndTime.load(), 12000);
  AdvanceWhenWaiting(200ms);
  EXPECT_EQ(keys_.Wait(4, 200ms).size(), 3u);
  app::PressurizedEggPressDownEndTime = 0;
}

TEST_F(RelayActions, VoltageOutsideZeroToHundredIsReportedAndNotSent) {
  auto& device = ports_[kRelayPort];
  {
    OutputTap err(2);
    SendSerialVoltageData(kRelayPort, "fan", 3, 101, 1, 1000);
    EXPECT_NE(err.Text().find("[调电压] 3 fan 动作 \n"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("[电压值有误] 101 \n"), std::string::npos) << err.Text();
    EXPECT_TRUE(NothingMore(device, 0));
  }
  OutputTap out(1);
  Running action([&] { SendSerialVoltageData(kRelayPort, "fan", 3, 50, 1, 200); });
  EXPECT_EQ(Hex(device.WaitBytes(8, 2s)), Hex(FromHex("030600010032583d")));
  EXPECT_TRUE(out.WaitFor("030600010032583d\n", 1s));
  AdvanceWhenWaiting(199ms);
  EXPECT_FALSE(action.Done(20ms)) << "the pause follows the write";
  Step(1ms);
  EXPECT_TRUE(action.Done());
}

TEST_F(RelayActions, ModbusRegisterWritesAndRawDownData) {
  auto& device = ports_[kRelayPort];
  OutputTap err(2);
  SendSerialModbusData(kRelayPort, "valve", 1, 1, 0, "0010", "00ff");
  EXPECT_EQ(Hex(device.WaitBytes(8, 2s)), Hex(FromHex("0106001000ffc84f")));
  SendSerialModbusData(kRelayPort, "valve", 1, 1, 0, "10", "00ff");
  EXPECT_TRUE(NothingMore(device, 8));
  EXPECT_NE(err.Text().find("[modbus数据] 1 valve 动作 \n"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("RegisterAddress \"10\" is not four hex digits"), std::string::npos) << err.Text();

  device.Clear();
  std::vector<model::DownDataModel> downs = {
      {0, 1, "lights on", "a1b2", 100}, {0, 1, "broken", "zz", 5000}, {1, 1, "hello", "OK", 0}};
  Running action([&] { SendSerialsDown(kRelayPort, downs); });
  EXPECT_EQ(Hex(device.WaitBytes(2, 2s)), "a1 b2");
  AdvanceWhenWaiting(100ms);
  EXPECT_TRUE(action.Done()) << "the record without bytes is skipped without its pause";
  EXPECT_EQ(Hex(device.WaitBytes(4, 2s)), "a1 b2 4f 4b");
  EXPECT_NE(err.Text().find("[串口 开放数据模式] 0 触发  \n"), std::string::npos);
  EXPECT_NE(err.Text().find("[串口] 0 执行命令 a1b2 [功能描述] lights on \n"), std::string::npos);
  EXPECT_EQ(err.Text().find("broken"), std::string::npos);
}

}  // namespace
