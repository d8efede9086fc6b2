// Cascades and the rotating cursor on a pseudo-terminal port, with the clock in manual mode:
// each relay of a cascade goes on when the one before has been on for its Duration and goes off
// on its own later; the cursor runs relays of the global list from ExecutionIndex on.
#include "controller/logic/relay_cascade.h"

#include <gtest/gtest.h>

#include "tests/unit/controller/relay_test_support.h"

using namespace logic;
using namespace relay_test;
using serial_test::Hex;
using serial_test::OutputTap;

namespace {

constexpr std::int64_t kPort = 0;
constexpr std::size_t kFrameSize = 8;
constexpr auto kStep = 10ms;

class RelayCascade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::Clock::SetManual();
    ports_.Build({99});
  }
  void SetUp() override {
    Step(kFrameGap);
    ports_[kPort].Clear();
  }

  // Relays 0..n-1 on board 1, each on for kStep and never switched off by the step.
  static std::vector<model::RelayModel> Relays(std::int64_t n) {
    std::vector<model::RelayModel> list;
    for (std::int64_t k = 0; k < n; ++k) list.push_back(ModbusRelay(k, 1, kStep.count(), 0));
    return list;
  }

  // The relay numbers switched on by `run`, which steps through relays of kStep each.
  static std::vector<int> RelaysSwitchedOn(std::size_t expected, const std::function<void()>& run) {
    Running running(run);
    for (std::size_t k = 1; k <= expected; ++k) {
      if (ports_[kPort].WaitBytes(k * kFrameSize, 2s).size() < k * kFrameSize) break;
      AdvanceWhenWaiting(kStep);
    }
    EXPECT_TRUE(running.Done());
    Bytes stream = ports_[kPort].WaitBytes(expected * kFrameSize + 1, 50ms);
    std::vector<int> on;
    for (std::size_t at = 0; at + kFrameSize <= stream.size(); at += kFrameSize) on.push_back(stream[at + 3]);
    return on;
  }

  static inline Ports ports_;
};

TEST_F(RelayCascade, EachRelayStartsWhenTheOneBeforeHasBeenOnForItsDuration) {
  auto& device = ports_[kPort];
  OutputTap err(2);
  std::vector<model::RelayModel> list = {ModbusRelay(0, 1, 100, 200), ModbusRelay(1, 1, 100, 200), ModbusRelay(2, 1, 100, 200)};
  Running cascade([&] { OpenSubRelays(kPort, list); });
  // Clock: on0 at 0, on1 at 100, on2 at 200; off0 at 300, off1 at 400, off2 at 500.
  for (std::size_t k = 1; k <= 3; ++k) {
    ASSERT_EQ(device.WaitBytes(k * kFrameSize, 2s).size(), k * kFrameSize);
    AdvanceWhenWaiting(100ms, k);  // the cascade, plus an off task per relay before
  }
  EXPECT_TRUE(cascade.Done()) << "the cascade returns while its last relay is still on";
  // Each off task posts before the clock moves on, so it posts at its own time.
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(device.WaitBytes(32 + k * kFrameSize, 2s).size(), 32 + k * kFrameSize);
    if (k < 2) {
      AdvanceWhenWaiting(100ms, 2 - k);
    }
  }
  const std::vector<std::string> frames = {"010600000001480a", "01060001000119ca", "010600020001e9ca",
                                           "01060000000089ca", "010600010000d80a", "010600020000280a"};
  EXPECT_EQ(Hex(device.WaitBytes(48, 2s)), Hex(Concat(frames)));
  EXPECT_TRUE(err.WaitFor("[继电器执行 开] 1-0\n", 1s));
  EXPECT_TRUE(err.WaitFor("[继电器执行 关] 1-2\n", 1s)) << err.Text();
}

TEST_F(RelayCascade, OnlyModbusRelaysSwitchAndSubCascadesStartAfterTheOnTime) {
  OutputTap err(2);
  model::RelayModel lamp;
  lamp.RelayType = 0;  // logged, not switched
  lamp.ModbusSubNo = 4;
  lamp.RelayNumber = 5;
  model::RelayModel parent = ModbusRelay(3, 1, 0, 0);
  parent.SubRelayModels_03 = {lamp};
  OpenSubRelays(kPort, {parent});
  EXPECT_TRUE(err.WaitFor("[继电器执行 开] 4-5\n", 2s)) << err.Text();
  EXPECT_EQ(Hex(ports_[kPort].WaitBytes(8, 2s)), Hex(FromHex("010600030001b80a")));
  EXPECT_TRUE(NothingMore(ports_[kPort], 8));
}

TEST_F(RelayCascade, WindowWrapsAtTheEndAndCoversTheListOnceAtMost) {
  const auto list = Relays(4);
  struct Case {
    std::int64_t start, count;
    std::vector<int> on;
  } cases[] = {
      {3, 2, {3, 0}}, {1, 10, {1, 2, 3, 0}}, {-1, 2, {3, 0}}, {6, 1, {2}}, {0, 0, {}}, {2, -3, {}},
  };
  for (const auto& c : cases) {
    ports_[kPort].Clear();
    EXPECT_EQ(RelaysSwitchedOn(c.on.size(), [&] { OpenSubRelaysByStartAndCount(kPort, c.start, c.count, list); }), c.on)
        << "start " << c.start << " count " << c.count;
  }
  EXPECT_EQ(RelaysSwitchedOn(0, [&] { OpenSubRelaysByStartAndCount(kPort, 0, 3, {}); }), std::vector<int>{});
}

TEST_F(RelayCascade, RotatingCursorRunsFromTheCursorAndMovesItOn) {
  const auto list = Relays(5);
  OutputTap err(2);
  app::ExecutionIndex = 3;
  EXPECT_EQ(RelaysSwitchedOn(4, [&] { OpenOverallSituationRelays(kPort, 4, list); }), (std::vector<int>{3, 4, 0, 1}));
  EXPECT_EQ(app::ExecutionIndex.load(), 2);
  EXPECT_TRUE(err.WaitFor("[执行次数] 3-4 总的继电数量 5\n", 1s)) << err.Text();
  EXPECT_TRUE(err.WaitFor("[继电器执行] 1-4\n", 1s)) << err.Text();

  struct Case {
    std::int64_t cursor, count;
    std::vector<int> on;
    std::int64_t after;
  } cases[] = {
      {12, 1, {2}, 3},     // a cursor beyond the list is taken modulo its length
      {-1, 2, {4, 0}, 1},  // a negative one too
      {2, 7, {2, 3, 4, 0, 1, 2, 3}, 4},
      {4, 0, {}, 4},       // nothing to run: the cursor stays
      {4, -2, {}, 4},
  };
  for (const auto& c : cases) {
    ports_[kPort].Clear();
    app::ExecutionIndex = c.cursor;
    EXPECT_EQ(RelaysSwitchedOn(c.on.size(), [&] { OpenOverallSituationRelays(kPort, c.count, list); }), c.on)
        << "cursor " << c.cursor << " count " << c.count;
    EXPECT_EQ(app::ExecutionIndex.load(), c.after) << "cursor " << c.cursor << " count " << c.count;
  }
  app::ExecutionIndex = 3;
  OpenOverallSituationRelays(kPort, 2, {});
  EXPECT_EQ(app::ExecutionIndex.load(), 3) << "an empty list leaves the cursor";
  app::ExecutionIndex = 0;
}

TEST_F(RelayCascade, SignalStepTakesItsElementModuloTheList) {
  const auto list = Relays(3);
  OutputTap err(2);
  EXPECT_EQ(RelaysSwitchedOn(1, [&] { OpenSignlRelay(kPort, list, 4); }), std::vector<int>{1});
  EXPECT_TRUE(err.WaitFor("[继电器执行] 1-1\n", 1s)) << err.Text();
  EXPECT_EQ(RelaysSwitchedOn(0, [&] { OpenSignlRelay(kPort, {}, 0); }), std::vector<int>{});
}

}  // namespace
