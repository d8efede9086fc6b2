// The pinball machine link on a pseudo-terminal machine: commands byte for byte in both
// protocols, the tag, the feeder's pace on the manual clock, the machine's reports (multiplier,
// win, loss, repeats, noise) through the real reader, and a machine that goes away and returns.
#include "controller/logic/pinball_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/clock.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace logic;
using namespace std::chrono_literals;
using serial_test::Bytes;
using serial_test::FakeSerialDevice;
using serial_test::OutputTap;

namespace {

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string Hex(const Bytes& b) { return pubcode::BytesToHex(b); }
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::vector<std::string> Drain(common::Chan<std::string>& chan) {
  std::vector<std::string> out;
  while (auto m = chan.try_take()) out.push_back(*m);
  return out;
}

// A machine on a pty, a link of the given protocol opened on it, and a reader task while the test
// runs. The round hooks count what they are asked to do.
class PinBallLinkTest : public ::testing::Test {
 protected:
  void Start(std::int64_t type) {
    device_ = std::make_unique<FakeSerialDevice>(dir_ + "/pinball" + std::to_string(type));
    link_ = std::make_unique<PinBallLink>(type);
    ASSERT_TRUE(link_->Open(device_->link(), 0).ok());
    reader_ = std::thread([this] {
      while (!stop_) link_->ReadOnce(20ms);
    });
  }
  void SetUp() override {
    Multiplier = 2;
    IsCritical = 0;
    Drain(app::Chanwebsokemsg);
    Drain(app::ChanYinXiao);
    SetPinBallRoundHooks({[this] { ++settled_; }, [this] { ++guarded_; }});
  }
  void TearDown() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    link_.reset();
    SetPinBallRoundHooks({});
  }

  // Bytes the machine received once it has `count` of them.
  std::string Received(std::size_t count) { return Hex(device_->WaitBytes(count, 2s)); }
  // The reader has handed over everything and the handler is idle.
  void Settle() {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(WaitUntil([&] { return !link_->ReportsWaiting(); }));
  }

  static inline std::string dir_ = serial_test::TempDir();
  std::unique_ptr<FakeSerialDevice> device_;
  std::unique_ptr<PinBallLink> link_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<int> settled_{0}, guarded_{0};
};

TEST_F(PinBallLinkTest, BinaryCommandsCarryTheTagAndOnlyTheFeedAdvancesIt) {
  Start(0);
  link_->SetAddTag(0x11);
  link_->AddPinBalls(1);
  EXPECT_EQ(Received(9), "8a06020111010" "01bdd");
  EXPECT_EQ(link_->AddTag(), 0x12);
  device_->Clear();
  link_->LaunchBall(100);
  link_->PinBallVibrate();
  EXPECT_EQ(Received(13), "8a040301646cdd" "8a0309010ddd");
  EXPECT_EQ(link_->AddTag(), 0x12);
  device_->Clear();
  link_->SetAddTag(254);
  link_->AddPinBalls(3);
  EXPECT_EQ(Received(9), "8a060201fe03000add");
  EXPECT_EQ(link_->AddTag(), 0);
}

TEST_F(PinBallLinkTest, JsonFeedSendsTheStartMessage200msLaterWithTheNextTag) {
  Start(1);
  link_->SetAddTag(16);
  common::Clock::SetManual();
  std::thread feed([&] { link_->AddPinBalls(7); });
  const std::string first = R"({"F":17,"T":1,"D":0,"K":0})";
  EXPECT_EQ(Text(device_->WaitBytes(first.size(), 2s)), first);
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(199ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(device_->WaitBytes(first.size() + 1, 0ms).size(), first.size()) << "start sent before 200 ms";
  common::Clock::Advance(1ms);
  feed.join();
  const std::string both = first + R"({"F":18,"T":1,"D":1,"K":1})";
  EXPECT_EQ(Text(device_->WaitBytes(both.size(), 2s)), both);
  EXPECT_EQ(link_->AddTag(), 19);
  common::Clock::set_speed(1);

  device_->Clear();
  link_->LaunchBall(60);
  link_->PinBallVibrate();
  const std::string lever = R"({"F":19,"T":1,"D":60,"K":2}{"F":19,"T":6,"D":1,"K":0})";
  EXPECT_EQ(Text(device_->WaitBytes(lever.size(), 2s)), lever);
  EXPECT_EQ(link_->AddTag(), 19);
}

TEST_F(PinBallLinkTest, FeederSendsOneBallPer500msOfClockTime) {
  Start(0);
  link_->SetAddTag(0);
  common::Chan<std::int64_t> balls(app::kBallQueueCapacity);
  for (int i = 0; i < 3; ++i) balls.put(1);
  common::Clock::SetManual();
  std::thread feeder([&] { FeedBalls(*link_, balls); });
  for (int ball = 0; ball < 3; ++ball) {
    ASSERT_TRUE(common::Clock::AwaitWaiters(1));
    common::Clock::Advance(499ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(device_->WaitBytes(9 * ball + 1, 0ms).size(), 9u * ball) << "ball " << ball << " early";
    common::Clock::Advance(1ms);
    EXPECT_EQ(device_->WaitBytes(9 * (ball + 1), 2s).size(), 9u * (ball + 1)) << "ball " << ball;
  }
  EXPECT_EQ(Hex(device_->WaitBytes(27, 0ms)).substr(36), "8a0602010201000cdd");
  balls.close();
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(500ms);
  feeder.join();
  common::Clock::set_speed(1);
}

// After a pause the feeder must not catch up on the balls it could have fed: the first request
// goes out at once, the next one a whole interval after it.
TEST_F(PinBallLinkTest, FeederAfterAPauseFeedsAtOnceThenKeepsTheInterval) {
  Start(0);
  link_->SetAddTag(0);
  common::Chan<std::int64_t> balls(app::kBallQueueCapacity);
  common::Clock::SetManual();
  std::thread feeder([&] { FeedBalls(*link_, balls); });
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(500ms);
  common::Clock::Advance(3s);  // idle: no requests
  balls.put(1);
  balls.put(1);
  EXPECT_EQ(device_->WaitBytes(9, 2s).size(), 9u) << "first ball after the pause";
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(device_->WaitBytes(10, 0ms).size(), 9u) << "second ball sooner than 500 ms after the first";
  common::Clock::Advance(1ms);
  EXPECT_EQ(device_->WaitBytes(18, 2s).size(), 18u);
  balls.close();
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(500ms);
  feeder.join();
  common::Clock::set_speed(1);
}

TEST_F(PinBallLinkTest, BinaryMultiplierReportsAreShownAndAcknowledged) {
  Start(0);
  link_->SetAddTag(5);
  device_->WriteFromDevice(pinball::MultiplierReportFrame(1, 3));
  EXPECT_EQ(Received(6), "8a0306040ddd");
  Settle();
  EXPECT_EQ(Multiplier, 3);
  EXPECT_EQ(Drain(app::Chanwebsokemsg), std::vector<std::string>{R"({"MsgType":4,"Datas":3})"});
  EXPECT_EQ(link_->AddTag(), 6);

  // After a group critical hit the machine can only raise the multiplier.
  IsCritical = 1;
  Multiplier = 8;
  device_->Clear();
  device_->WriteFromDevice(pinball::MultiplierReportFrame(1, 4));
  EXPECT_EQ(Received(6), "8a0306040ddd");
  Settle();
  EXPECT_EQ(Multiplier, 8);
  EXPECT_TRUE(Drain(app::Chanwebsokemsg).empty());
  device_->WriteFromDevice(pinball::MultiplierReportFrame(1, 16));
  Settle();
  EXPECT_EQ(Multiplier, 16);
  EXPECT_EQ(Drain(app::Chanwebsokemsg), std::vector<std::string>{R"({"MsgType":4,"Datas":16})"});
}

TEST_F(PinBallLinkTest, BinaryResultsSettleOnceAndRepeatsAreNeitherSettledNorAcknowledged) {
  Start(0);
  OutputTap out(1);
  // A feed's acknowledgement and a win in one burst.
  Bytes burst = pinball::MachineAckFrame(pinball::kFeed);
  const Bytes win = pinball::ResultReportFrame(1, true);
  burst.insert(burst.end(), win.begin(), win.end());
  device_->WriteFromDevice(burst);
  EXPECT_EQ(Received(6), "8a0307040edd");
  Settle();
  EXPECT_EQ(settled_, 1);
  EXPECT_EQ(Drain(app::ChanYinXiao), std::vector<std::string>{"mp3/赢了.mp3"});
  EXPECT_EQ(link_->lastWinHex(), Hex(win));

  device_->Clear();
  device_->WriteFromDevice(win);
  ASSERT_TRUE(out.WaitFor("重复上报数据 " + Hex(win), 2s));
  Settle();
  EXPECT_EQ(settled_, 1);
  EXPECT_TRUE(device_->WaitBytes(1, 100ms).empty()) << "a repeat was acknowledged";

  device_->WriteFromDevice(pinball::ResultReportFrame(2, false));
  EXPECT_EQ(Received(6), "8a0307040edd");
  ASSERT_TRUE(WaitUntil([&] { return guarded_ == 1; }));
  EXPECT_EQ(Drain(app::Chanwebsokemsg), std::vector<std::string>{R"({"MsgType":7,"Datas":null})"});
  EXPECT_EQ(Drain(app::ChanYinXiao), std::vector<std::string>{"mp3/失败.mp3"});
  EXPECT_EQ(settled_, 1);
}

TEST_F(PinBallLinkTest, NoiseBrokenAndCutFramesAreDroppedAndTheNextReportStillCounts) {
  Start(0);
  OutputTap out(1);
  Bytes bad = pinball::ResultReportFrame(1, true);
  bad[7] ^= 1;  // checksum
  device_->WriteFromDevice({0x00, 0xff, 0x13});
  device_->WriteFromDevice(bad);
  device_->WriteFromDevice({0x8a, 0x06, 0x07});  // the line goes quiet in the middle of a frame
  ASSERT_TRUE(out.WaitFor("错误数据 8a 06 07", 2s));
  device_->WriteFromDevice(std::vector<std::uint8_t>(5000, 0x8a));
  Settle();
  EXPECT_EQ(settled_ + guarded_, 0);
  EXPECT_TRUE(device_->WaitBytes(1, 0ms).empty());
  EXPECT_NE(out.Text().find("错误数据 00 ff 13"), std::string::npos) << out.Text();

  device_->WriteFromDevice(pinball::ResultReportFrame(3, true));
  EXPECT_EQ(Received(6), "8a0307040edd");
  Settle();
  EXPECT_EQ(settled_, 1);
}

TEST_F(PinBallLinkTest, JsonReportsDiscardPingsFollowTheMultiplierAndRecoverAfterAResult) {
  Start(1);
  OutputTap out(1);
  link_->SetAddTag(40);
  device_->WriteFromDevice(Bytes{'{', '"', 'P', 'i', 'n', 'g', '"', ':', '1', '}'});
  ASSERT_TRUE(out.WaitFor("丢弃数据 {\"Ping\":1}", 2s));
  const std::string reports = R"({"F":1,"P":5,"G":false} not json {"P":"x"})" "\n"
                              R"({"F":2,"G":true,"B":true})";
  device_->WriteFromDevice(Bytes(reports.begin(), reports.end()));
  const std::string recover = R"({"F":40,"T":0,"D":0,"K":3})";
  EXPECT_EQ(Text(device_->WaitBytes(recover.size(), 2s)), recover);
  Settle();
  EXPECT_EQ(Multiplier, 5);
  EXPECT_EQ(Drain(app::Chanwebsokemsg), std::vector<std::string>{R"({"MsgType":4,"Datas":5})"});
  EXPECT_EQ(settled_, 1);
  EXPECT_EQ(link_->AddTag(), 41);
  const std::string text = out.Text();
  for (const char* line : {"上行数据 {\"P\":\"x\"}", "当前倍数 5", "成功", "错误数据 notjson", "恢复 {\"F\":40"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;

  device_->Clear();
  const std::string loss = R"({"F":3,"G":true,"B":false})";
  device_->WriteFromDevice(Bytes(loss.begin(), loss.end()));
  const std::string recover_next = R"({"F":41,"T":0,"D":0,"K":3})";
  EXPECT_EQ(Text(device_->WaitBytes(recover_next.size(), 2s)), recover_next);
  ASSERT_TRUE(WaitUntil([&] { return guarded_ == 1; }));
  EXPECT_EQ(Drain(app::Chanwebsokemsg), std::vector<std::string>{R"({"MsgType":7,"Datas":null})"});
}

TEST_F(PinBallLinkTest, OverlongJsonIsDroppedWithoutHoldingIt) {
  Start(1);
  OutputTap out(1);
  const std::string huge = R"({"P":")" + std::string(100000, 'x') + R"("})";
  device_->WriteFromDevice(Bytes(huge.begin(), huge.end()));
  ASSERT_TRUE(out.WaitFor("丢弃过长数据 (" + std::to_string(huge.size()) + " 字节)", 5s)) << out.Text();
  device_->WriteFromDevice(Bytes{'{', '"', 'P', '"', ':', '9', '}'});
  ASSERT_TRUE(out.WaitFor("当前倍数 9", 2s));
}

TEST(PinBallLinkPort, AMachineMissingAtStartLeavesTheLinkClosedAndItsCommandsDropped) {
  OutputTap out(1);
  PinBallLink link(0);
  EXPECT_FALSE(link.Open("/nonexistent/pinball", 0).ok());
  EXPECT_NE(out.Text().find("弹珠机串口【/nonexistent/pinball】配置失败"), std::string::npos) << out.Text();
  EXPECT_FALSE(link.IsOpen());
  link.AddPinBalls(1);
  link.LaunchBall(80);
  EXPECT_FALSE(link.ReadOnce(0ms));
}

TEST(PinBallLinkTag, FirstTagIsRandomAndAlwaysATag) {
  std::set<int> seen;
  for (int i = 0; i < 64; ++i) {
    std::uint8_t b = 0;
    ASSERT_TRUE(random0to255(b).ok());
    seen.insert(b);
  }
  EXPECT_GT(seen.size(), 16u);
  PinBallLink link(0);
  (void)link.Open("/nonexistent/pinball", 0);
  EXPECT_LE(link.AddTag(), pinball::kMaxTag);
}

// Last: its reader lives on after the test.
TEST(PinBallLinkReconnect, AMachineThatGoesAwayIsOpenedAgainWhenItReturns) {
  const std::string dir = serial_test::TempDir();
  FakeSerialDevice device(dir + "/pinball");
  OutputTap log(2);
  // The reader never ends, so its link lives on with it.
  auto* link = new PinBallLink(0);
  ASSERT_TRUE(link->Open(device.link(), 38400).ok());
  std::thread([link] { link->PinBallMoniter(); }).detach();
  device.Unplug();
  ASSERT_TRUE(log.WaitFor("[弹珠机] 串口断开", 2s)) << log.Text();
  EXPECT_FALSE(link->IsOpen());
  link->AddPinBalls(1);  // dropped
  device.PlugIn();
  ASSERT_TRUE(log.WaitFor("[弹珠机] 串口已重新连接", 5s)) << log.Text();
  device.WriteFromDevice(pinball::MultiplierReportFrame(1, 6));
  EXPECT_EQ(Hex(device.WaitBytes(6, 2s)), "8a0306040ddd");
}

}  // namespace
