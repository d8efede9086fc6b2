// The serial input listeners on pseudo-terminals with the manual clock: the monitor port's codes,
// the feedback counter's edges, polled levels and input states with lost, split and garbled
// replies, input bits without edge detection, reported input states of several modules on one
// port, polls that never pile up behind a stuck writer, and ports that come back after a replug.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "controller/PubCode/ModbusCRC.h"
#include "controller/logic/serial_input_port.h"
#include "controller/logic/serial_listeners.h"
#include "controller/logic/serial_monitor.h"
#include "tests/unit/controller/serial_input_test_support.h"

using namespace logic;
using namespace serial_input_test;
using common::Clock;
using serial_test::Hex;

namespace {

std::string Mirror(std::int64_t port, std::int64_t value) {
  return R"({"DataTag":"1","DataType":)" + std::to_string(port) + R"(,"DataValue":)" + std::to_string(value) + "}";
}

std::vector<std::int64_t> Row(std::int64_t port, std::size_t module) {
  std::vector<std::int64_t> states;
  auto rows = SerialInputStates.get(port);
  if (!rows || module >= (*rows)->size()) return states;
  for (const auto& s : (**rows)[module].inputs) states.push_back(s.load());
  return states;
}

model::FeedbackSignalCountModel Record(std::int64_t sub, std::int64_t input, std::int64_t levelType, const std::string& key) {
  model::FeedbackSignalCountModel r;
  r.ModbusSubNo = sub;
  r.InputNumber = input;
  r.FeedbackLevelType = levelType;
  r.Key = key;
  return r;
}

}  // namespace

// ---- frames ----

TEST(SerialInputFrames, PollRepliesAndFeedbackAreReadOnlyWhenWhole) {
  EXPECT_EQ(Hex(RegisterPollFrame(1)), "01 04 00 00 00 08 f1 cc");
  const Bytes reply = RegisterReplyFrame(1, {0, 0, 0, 5, 0, 0x100, 0, 0x1234});
  ASSERT_EQ(reply.size(), kRegisterReplySize);
  auto levels = RegisterLevels(reply);
  ASSERT_TRUE(levels);
  EXPECT_EQ((*levels)[3], 5);
  EXPECT_EQ((*levels)[7], 0x1234);
  EXPECT_FALSE(RegisterLevels(std::span(reply).first(20)));
  EXPECT_FALSE(RegisterLevels(Join({reply, {0}})));

  auto states = PolledInputStates(reply);
  ASSERT_TRUE(states);
  EXPECT_EQ(std::vector<std::int64_t>(states->begin(), states->end()), (std::vector<std::int64_t>{0, 0, 0, 1, 0, 1, 0, 1}));
  // A reply cut short is never read past its end; another function is not a state reply.
  EXPECT_FALSE(PolledInputStates(std::span(reply).first(19)));
  Bytes other = reply;
  other[1] = 3;
  EXPECT_FALSE(PolledInputStates(other));

  EXPECT_EQ(FeedbackActive(ShortReplyFrame(1, 1)), true);
  EXPECT_EQ(FeedbackActive(ShortReplyFrame(1, 0x100)), false);  // only the low byte counts
  EXPECT_FALSE(FeedbackActive(ShortReplyFrame(2, 1)));
  EXPECT_FALSE(FeedbackActive(Join({ShortReplyFrame(1, 1), {0}})));
  EXPECT_FALSE(ReportedInputBits(Bytes{1, 6, 0, 0, 0, 9}));
  EXPECT_EQ(ReportedInputBits(InputBitsFrame(3, 9))->bits, 9);
}

TEST(SerialInputFrames, ReportBuffersSplitAtEchoesAndStopAtStrangers) {
  auto known12 = [](std::uint8_t a) { return a == 1 || a == 2; };
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<std::pair<int, int>> reports;  // address, bits
  };
  const Case cases[] = {
      {"state, write echo, state", Join({ShortReplyFrame(1, 3), WriteEchoFrame(1, 7), ShortReplyFrame(1, 4)}), {{1, 3}, {1, 4}}},
      {"two modules", Join({ShortReplyFrame(2, 1), ShortReplyFrame(1, 2)}), {{2, 1}, {1, 2}}},
      {"unknown address drops the rest", Join({ShortReplyFrame(1, 1), ShortReplyFrame(9, 1), ShortReplyFrame(1, 2)}), {{1, 1}}},
      {"a cut-off tail", Join({ShortReplyFrame(1, 5), {1, 4, 2}}), {{1, 5}}},
      {"an echo without its last byte", Bytes{1, 6, 0, 2, 0, 0, 0}, {}},
      {"garbage", Bytes{1, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}, {}},
      {"too short", Bytes{1, 4, 2, 0, 1, 0}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, int>> got;
    for (const auto& r : SplitStateReports(c.bytes, known12)) got.emplace_back(r.address, r.bits);
    EXPECT_EQ(got, c.reports) << c.what;
  }
}

TEST(SerialInputFrames, RandomBytesNeverReadPastTheirEnd) {
  std::mt19937 random(15);
  std::size_t reports = 0;
  for (int round = 0; round < 5000; ++round) {
    Bytes bytes(random() % 48);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % 8);  // small values hit the known codes
    reports += SplitStateReports(bytes, [](std::uint8_t a) { return a < 4; }).size();
    (void)RegisterLevels(bytes);
    (void)PolledInputStates(bytes);
    (void)FeedbackActive(bytes);
    (void)ReportedInputBits(bytes);
  }
  EXPECT_GT(reports, 0u) << "the random buffers never held a report: the test exercises nothing";
}

// ---- the monitor port ----

TEST_F(InputFixture, MonitorByteRunsItsKeysOnEveryPortAndResumesAfterAReplug) {
  AddPort().KeyBoardLinkages = {TaggedKey("a", "A", "1a"), TaggedKey("c", "C", "1b")};
  AddPort().KeyBoardLinkages = {TaggedKey("upper", "U", "1A"), TaggedKey("b", "B", "1a")};
  OpenPorts();
  FakeSerialDevice monitor(dir_ + "/monitor");
  std::shared_ptr<platform::SerialPort> port;
  ASSERT_TRUE(platform::OpenSerialPort(monitor.link(), kMonitorBaud, 8, port).ok());
  serial_test::OutputTap out(1), err(2);
  RunListener([&](const std::atomic<bool>* stop) { MonitorPortReader(monitor.link(), port, stop); });

  monitor.WriteFromDevice({0x1a});
  EXPECT_EQ(TakeOverlay(2), (std::vector<std::string>{TagMessage("A"), TagMessage("B")}));
  EXPECT_TRUE(out.WaitFor("执行命令1a", 2s));

  monitor.Unplug();
  ASSERT_TRUE(Clock::AwaitWaiters(1));  // the reader waits before it opens the port again
  monitor.PlugIn();
  Clock::Advance(kRelistenPause);
  ASSERT_TRUE(err.WaitFor("已重新连接", 5s)) << err.Text();
  monitor.WriteFromDevice({0x1b});
  EXPECT_EQ(TakeOverlay(1), std::vector<std::string>{TagMessage("C")});
  EXPECT_TRUE(out.WaitFor("执行命令1b", 2s));
  EXPECT_TRUE(TakeOverlay(1, 50ms).empty()) << "only the lowercase code matches";

  monitor.Unplug();
  StopListener();
}

// ---- type 1: feedback counter ----

TEST_F(InputFixture, FeedbackCounterCountsItsEdgesThenRunsTheKeyForEveryFurtherReply) {
  AddPort().KeyBoardLinkages = {TaggedKey("done", "D")};
  ResetKeyIndex();
  struct Case {
    const char* what;
    std::int64_t levelType;
    std::vector<bool> levels;
    std::vector<std::int64_t> counts;  // after each reply
  };
  const Case cases[] = {
      {"rising edges", 1, {true, true, false, true}, {1, 1, 1, 0}},
      {"falling edges", 0, {true, false, false, true, false}, {2, 1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    model::FeedbackSignalCountModel feedback = Record(1, 1, c.levelType, "done");
    feedback.LEDDisplay.LEDDisplayType = 1;
    feedback.LEDDisplay.SerialIndex = 7;  // no frame queue: only the overlay mirror shows
    feedback.LEDDisplay.IsWebSoket = 1;
    app::FeedbackCount = 2;
    bool last = false;
    for (std::size_t k = 0; k < c.levels.size(); ++k) {
      CountFeedback(c.levels[k], feedback, last);
      EXPECT_EQ(app::FeedbackCount.load(), c.counts[k]) << c.what << " reply " << k;
    }
    // Only rising edges show the count; a used-up count shows 0 and runs the key, every time.
    std::vector<std::string> shown;
    if (c.levelType == 1) shown = {Mirror(7, 1), Mirror(7, 0)};
    EXPECT_EQ(TakeOverlay(shown.size(), 1s), shown) << c.what;
    for (int again = 0; again < 2; ++again) {
      CountFeedback(again == 0, feedback, last);
      EXPECT_EQ(TakeOverlay(2), (std::vector<std::string>{Mirror(7, 0), TagMessage("D")})) << c.what;
    }
    EXPECT_EQ(app::FeedbackCount.load(), 0) << c.what;
  }
}

TEST_F(InputFixture, FeedbackRepliesAreCollectedWhenSplitAndIgnoredWhenDoubledOrForeign) {
  model::FeedbackSignalCountModel feedback = Record(1, 1, 1, "done");
  auto& entry = AddPort(1);
  entry.FeedbackSignalCount = feedback;
  OpenPorts();
  app::FeedbackCount = 5;
  RunListener([&](const std::atomic<bool>* stop) { ReadSerialData(0, Handle(0), feedback, stop); });
  auto reply = [&](const Bytes& bytes, const Bytes& rest = {}) {
    ASSERT_TRUE(Clock::AwaitWaiters(1));
    Device(0).WriteFromDevice(bytes);
    Clock::Advance(kFeedbackReadPause);
    if (!rest.empty()) {
      std::this_thread::sleep_for(20ms);  // the line pauses in the middle of the reply
      Device(0).WriteFromDevice(rest);
    }
    ASSERT_TRUE(Clock::AwaitWaiters(1));
  };
  const Bytes on = ShortReplyFrame(1, 1), off = ShortReplyFrame(1, 0);
  reply(on);
  EXPECT_EQ(app::FeedbackCount.load(), 4);
  reply(off);
  reply(Bytes(on.begin(), on.begin() + 3), Bytes(on.begin() + 3, on.end()));
  EXPECT_EQ(app::FeedbackCount.load(), 3) << "a reply split on the line still counts";
  reply(off);
  reply(Join({on, off}));
  reply(ShortReplyFrame(2, 1));
  EXPECT_EQ(app::FeedbackCount.load(), 3) << "two replies in one read, or another module's, count nothing";
  reply(on);
  EXPECT_EQ(app::FeedbackCount.load(), 2);
}

// ---- type 2: polled register levels ----

TEST_F(InputFixture, PolledLevelsFireOnEachChangeToTheTriggerAndALostReplyDoesNotStopThePolling) {
  auto& entry = AddPort(2);
  entry.CumulativeCountFeedbackSignals = {{3, 5, 0, "hit"}};
  entry.KeyBoardLinkages = {TaggedKey("hit", "H")};
  OpenPorts();
  serial_test::OutputTap out(1);
  RunListener([&](const std::atomic<bool>* stop) {
    ActiveReadSerialData(0, Handle(0), app::SettingModel.SerialSettings[0].CumulativeCountFeedbackSignals, stop);
  });
  std::size_t polls = 0;
  auto cycle = [&](std::optional<std::uint16_t> level, Bytes garble = {}) {
    ++polls;
    Bytes sent = Device(0).WaitBytes(8 * polls, 5s);
    ASSERT_EQ(sent.size(), 8 * polls) << "poll " << polls << " never came";
    WaitWriterIdle(0);
    EXPECT_EQ(Bytes(sent.end() - 8, sent.end()), RegisterPollFrame(1));
    if (level) Device(0).WriteFromDevice(RegisterReplyFrame(1, {0, 0, 0, *level, 0, 0, 0, 0}));
    if (!garble.empty()) Device(0).WriteFromDevice(garble);
    ASSERT_TRUE(Clock::AwaitWaiters(1));
    Clock::Advance(kPollReplyPause);
    ASSERT_TRUE(Clock::AwaitWaiters(1));  // read (or given up), now in the gap before the next poll
    Clock::Advance(kLevelPollGap);
  };
  cycle(0);
  cycle(5);
  cycle(5);
  cycle(std::nullopt);                   // the reply is lost
  cycle(std::nullopt, Bytes(20, 0x01));  // garbled: one byte short
  cycle(0);
  cycle(5);
  EXPECT_EQ(TakeOverlay(2), (std::vector<std::string>{TagMessage("H"), TagMessage("H")}));
  EXPECT_EQ(Count(out.Text(), "触发了按键hit 0"), 2u) << out.Text();
  StopListener();
}

TEST_F(InputFixture, PollsDoNotPileUpBehindAStuckWriterAndResumeWhenItWrites) {
  auto& entry = AddPort(2);
  entry.CumulativeCountFeedbackSignals = {{0, 1, 0, "hit"}};
  entry.KeyBoardLinkages = {TaggedKey("hit", "H")};
  OpenPorts();
  // A writer that hangs on its first frame, as one retrying an unplugged port does.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  auto port = Handle(0);
  auto stuck = std::make_shared<FrameQueue>(kFrameQueueCapacity, [&, port](SerialFrame& frame) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    (void)port->Write(frame);
  });
  mapRelaySingelCodeBySerialIndex.set(0, stuck);
  RunListener([&](const std::atomic<bool>* stop) {
    ActiveReadSerialData(0, Handle(0), app::SettingModel.SerialSettings[0].CumulativeCountFeedbackSignals, stop);
  });
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(Clock::AwaitWaiters(1));
    Clock::Advance(kPollReplyPause);
    ASSERT_TRUE(Clock::AwaitWaiters(1));  // the reply timed out
    EXPECT_LE(stuck->size(), 1u) << "cycle " << k;
    Clock::Advance(kLevelPollGap);
  }
  // The listener has flushed its input and pauses for a reply before the held polls go out: a
  // reply written earlier would be flushed away as stale.
  ASSERT_TRUE(Clock::AwaitWaiters(1));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // The two polls that were held go out, and the next cycle's reply is read.
  EXPECT_EQ(Device(0).WaitBytes(16, 5s), Join({RegisterPollFrame(1), RegisterPollFrame(1)}));
  WaitWriterIdle(0);
  Device(0).WriteFromDevice(RegisterReplyFrame(1, {1, 0, 0, 0, 0, 0, 0, 0}));
  for (int k = 0; k < 3 && app::Chanwebsokemsg.size() == 0; ++k) {
    ASSERT_TRUE(Clock::AwaitWaiters(1));
    Clock::Advance(kLevelPollGap);
  }
  EXPECT_EQ(TakeOverlay(1), std::vector<std::string>{TagMessage("H")});
  StopListener();
}

// ---- type 3: input bits ----

TEST_F(InputFixture, InputBitsRunTheirRecordsKeysOnEveryReport) {
  auto& settings = app::MutableSettingModel();
  settings.FeedbackSignalCounts = {Record(1, 4, 0, "four"), Record(1, 1, 0, "one"), Record(2, 1, 0, "other")};
  AddPort(3).KeyBoardLinkages = {TaggedKey("four", "F"), TaggedKey("one", "O"), TaggedKey("other", "X")};
  OpenPorts();
  serial_test::OutputTap out(1), err(2);
  RunListener([&](const std::atomic<bool>* stop) { ReadSerialData2(0, Handle(0), stop); });
  for (int report = 0; report < 2; ++report) {  // no edge detection: the same bits fire again
    Device(0).WriteFromDevice(InputBitsFrame(1, 0b1001));
    EXPECT_EQ(TakeOverlay(2), (std::vector<std::string>{TagMessage("F"), TagMessage("O")})) << report;
  }
  EXPECT_TRUE(out.WaitFor("第四路\n第四路\n第四路\n第四路", 2s)) << out.Text();
  Device(0).WriteFromDevice({1, 6, 0, 0});          // cut off: dropped once the line is quiet
  std::this_thread::sleep_for(kReplyQuiet + 50ms);
  Device(0).WriteFromDevice(InputBitsFrame(7, 0xff));  // a module nobody configured
  ASSERT_TRUE(err.WaitFor("] " + pubcode::BytesToHex(InputBitsFrame(7, 0xff)), 2s)) << err.Text();
  Device(0).WriteFromDevice(InputBitsFrame(2, 1));
  EXPECT_EQ(TakeOverlay(1), std::vector<std::string>{TagMessage("X")});
  StopListener([&] { Device(0).WriteFromDevice(InputBitsFrame(9, 0)); });
}

TEST(SerialInputBitsDeathTest, AReadErrorEndsTheController) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeSerialDevice device(serial_test::TempDir() + "/bits");
        std::shared_ptr<platform::SerialPort> port;
        if (!platform::OpenSerialPort(device.link(), 115200, 8, port).ok()) std::_Exit(3);
        device.Unplug();
        ReadSerialData2(0, port);
      },
      testing::ExitedWithCode(1), "读取失败");
}

// ---- type 4: polled input states ----

TEST_F(InputFixture, PolledInputStatesFillEachModulesRow) {
  AddPort(4).SlotMachineSignals = {{1, {}}, {2, {}}};
  OpenPorts();
  RunListener([&](const std::atomic<bool>* stop) { ActiveReadSerialData2(0, Handle(0), stop); });
  const std::pair<std::uint8_t, std::array<std::uint16_t, 8>> replies[] = {
      {1, {0, 1, 0, 0, 0, 0, 0, 0x700}}, {2, {9, 0, 0, 0, 0, 0, 0, 0}}, {1, {0, 0, 0, 0, 0, 0, 0, 0}}};
  std::size_t polls = 0;
  for (const auto& [address, registers] : replies) {
    ++polls;
    Bytes sent = Device(0).WaitBytes(8 * polls, 5s);
    ASSERT_EQ(sent.size(), 8 * polls);
    WaitWriterIdle(0);
    EXPECT_EQ(Bytes(sent.end() - 8, sent.end()), RegisterPollFrame(address));
    Device(0).WriteFromDevice(RegisterReplyFrame(address, registers));
    ASSERT_TRUE(Clock::AwaitWaiters(1));
    Clock::Advance(kPollReplyPause);
    ASSERT_TRUE(Clock::AwaitWaiters(1));
    if (polls == 2) {
      EXPECT_EQ(Row(0, 0), (std::vector<std::int64_t>{0, 1, 0, 0, 0, 0, 0, 1}));
      EXPECT_EQ(Row(0, 1), (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    }
    Clock::Advance(kStatePollGap);
  }
  EXPECT_EQ(Row(0, 0), std::vector<std::int64_t>(8, 0));
  StopListener();
}

// ---- type 6: reported input states ----

TEST_F(InputFixture, ReportedStatesReachEveryModuleOfTheAddressAndFireThePrizeRecords) {
  app::MutableSettingModel().FeedbackSignalCounts = {Record(2, 2, 1, "prize"), Record(2, 2, 0, "level0"), Record(1, 2, 1, "other")};
  AddPort(6);
  auto& entry = app::MutableSettingModel().SerialSettings[0];
  entry.SlotMachineSignals = {{1, {}}, {2, {}}};
  entry.KeyBoardLinkages = {TaggedKey("prize", "P"), TaggedKey("level0", "L"), TaggedKey("other", "O")};
  OpenPorts();
  serial_test::OutputTap out(1);
  MonitorSerialPortFeedbackData(0, Join({ShortReplyFrame(1, 0b1), WriteEchoFrame(1, 5), ShortReplyFrame(2, 0b101)}));
  EXPECT_EQ(Row(0, 0), (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Row(0, 1), (std::vector<std::int64_t>{1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(TakeOverlay(1), std::vector<std::string>{TagMessage("P")});
  EXPECT_TRUE(out.WaitFor("输入状态 [{1 [1 0 0 0 0 0 0 0]} {2 [1 0 1 0 0 0 0 0]}]", 1s)) << out.Text();
  // A report from a module nobody configured ends the buffer.
  MonitorSerialPortFeedbackData(0, Join({ShortReplyFrame(9, 0xff), ShortReplyFrame(1, 0)}));
  EXPECT_EQ(Row(0, 0)[0], 1);
  EXPECT_TRUE(TakeOverlay(1, 50ms).empty());
}

TEST_F(InputFixture, ARepluggedIsListenedToAgain) {
  AddPort(6).SlotMachineSignals = {{1, {}}};
  OpenPorts();
  RunListener([&](const std::atomic<bool>* stop) { ActiveReadSerialData3(0, Handle(0), stop); });
  Device(0).WriteFromDevice(ShortReplyFrame(1, 0b1));
  ASSERT_TRUE(WaitUntil([] { return Row(0, 0)[0] == 1; }));

  const auto before = Handle(0);
  Device(0).Unplug();
  ASSERT_TRUE(Clock::AwaitWaiters(1));  // the listener pauses instead of spinning on the dead port
  EXPECT_EQ(Handle(0), before) << "nothing reopened before the pause";
  Clock::Advance(kRelistenPause);
  ASSERT_TRUE(Clock::AwaitWaiters(1));  // still gone: one open attempt, then the next pause
  Device(0).PlugIn();
  Clock::Advance(kRelistenPause);
  ASSERT_TRUE(WaitUntil([&] { return Handle(0) != before; })) << "the port was not opened again";
  Device(0).WriteFromDevice(ShortReplyFrame(1, 0b10));
  EXPECT_TRUE(WaitUntil([] { return Row(0, 0)[0] == 0 && Row(0, 0)[1] == 1; }));
  StopListener();
}

TEST_F(InputFixture, AListenerTakesTheHandleAWriterReconnectedInsteadOfOpeningAnother) {
  AddPort(6).SlotMachineSignals = {{1, {}}};
  OpenPorts();
  RunListener([&](const std::atomic<bool>* stop) { ActiveReadSerialData3(0, Handle(0), stop); });
  Device(0).Unplug();
  ASSERT_TRUE(Clock::AwaitWaiters(1));
  Device(0).PlugIn();
  std::shared_ptr<platform::SerialPort> reconnected;  // as a writer's retry installs it
  ASSERT_TRUE(OpenConfiguredPort(app::SettingModel.SerialSettings[0], reconnected).ok());
  SerialsMaps.set(0, reconnected);
  Clock::Advance(kRelistenPause);
  Device(0).WriteFromDevice(ShortReplyFrame(1, 0b1000));
  EXPECT_TRUE(WaitUntil([] { return Row(0, 0)[3] == 1; }));
  EXPECT_EQ(Handle(0), reconnected);
  StopListener();
}
