// The linkage interpreter of SerialType 1 ports: the overload guard, random and parallel relays,
// the progress target, execution counting and the crowdfunding count (each execution counted
// once, also when many run at once), blind boxes, the key music gate, and follow-up chains that
// lead back to their own key.
#include "controller/logic/linkage_interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "common/clock.h"
#include "controller/app/state.h"
#include "controller/logic/RollingCounter.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/key_chain.h"
#include "controller/logic/key_index.h"
#include "controller/logic/burstBalloon.h"
#include "controller/logic/serial_dispatch.h"
#include "controller/logic/serial_input_states.h"
#include "controller/platform/speech.h"

using namespace logic;
using namespace std::chrono_literals;

namespace {

// Records what reaches the relay queues and which follow-up keys run. Lives as long as the
// program: queues of earlier tests stay in the process-wide tables.
class Recorder {
 public:
  DeviceActions Actions() {
    DeviceActions a;
    a.openRelay = [this](std::int64_t, const model::RelayModel& r) { Add(relays_, r.RelayDesc); };
    a.sendVoltage = [](std::int64_t, const model::VoltageRegulationModel&) {};
    a.sendModbus = [](std::int64_t, const model::ModbusDataDownControlModel&) {};
    a.sendDown = [](std::int64_t, const std::vector<model::DownDataModel>&) {};
    a.startLottery = [](std::int64_t, std::int64_t) {};
    a.announce = [](const std::string&) {};
    return a;
  }
  void Key(const std::string& key) { Add(keys_, key); }

  std::vector<std::string> Relays() { return Copy(relays_); }
  std::vector<std::string> Keys() { return Copy(keys_); }
  // Waits (real time, bounded) until `n` relays or keys have been recorded.
  bool WaitRelays(std::size_t n) { return WaitFor(relays_, n); }
  bool WaitKeys(std::size_t n) { return WaitFor(keys_, n); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    relays_.clear();
    keys_.clear();
  }

 private:
  void Add(std::vector<std::string>& to, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    to.push_back(what);
    cv_.notify_all();
  }
  std::vector<std::string> Copy(const std::vector<std::string>& v) {
    std::lock_guard<std::mutex> lock(mu_);
    return v;
  }
  bool WaitFor(const std::vector<std::string>& v, std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return v.size() >= n; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> relays_;  // guarded by mu_
  std::vector<std::string> keys_;    // guarded by mu_
};

Recorder& recorder = *new Recorder();

// Records the texts spoken instead of speaking them.
class SpokenTexts final : public platform::SpeechEngine {
 public:
  common::Status Say(const platform::SpeechRequest& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.push_back(request.text);
    return common::Status::OK();
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
};

model::RelayModel Relay(std::string desc, std::int64_t number, std::int64_t type = 1) {
  model::RelayModel r;
  r.RelayDesc = std::move(desc);
  r.RelayNumber = number;
  r.ModbusSubNo = 1;
  r.RelayType = type;
  return r;
}

model::KeyBoardLinkageModel Linkage(std::string key, std::int64_t method, std::vector<model::RelayModel> relays = {}) {
  model::KeyBoardLinkageModel l;
  l.Key = std::move(key);
  l.ExecutionMethod = method;
  l.RelayModels = std::move(relays);
  return l;
}

class LinkageInterpreterTest : public testing::Test {
 protected:
  void SetUp() override {
    common::Clock::SetManual();
    app::MutableSettingModel() = {};
    recorder.Clear();
    SetFollowUpExecutor([](const std::string& key, std::int64_t) { recorder.Key(key); });
    app::ExecutionIndex = 0;
    app::ExecutionCount = 0;
  }
  void TearDown() override {
    WaitIdle();
    SetFollowUpExecutor(nullptr);
    common::Clock::set_speed(1.0);
  }

  // Port 0 of SerialType 1 with `linkages`, its queues recording.
  static void LoadPort(std::vector<model::KeyBoardLinkageModel> linkages) {
    model::SerialSettingModel port;
    port.SerialType = 1;
    port.KeyBoardLinkages = std::move(linkages);
    app::MutableSettingModel().SerialSettings = {port};
    CreateDispatchQueues(0, app::SettingModel.SerialSettings[0], recorder.Actions());
    ResetKeyIndex();
  }
  static void Run(const std::string& key) { GetKeyBoradLinkage_1(0, key, 0, app::SettingModel.SerialSettings[0]); }
  // Follow-up tasks end quickly; give them a moment of real time before the next test.
  static void WaitIdle() {
    for (int i = 0; i < 1000 && common::pool_stats().running() > 0; ++i) std::this_thread::sleep_for(1ms);
  }
};

TEST_F(LinkageInterpreterTest, OverloadGuardRefusesThePortPastItsLimitAndKeepsRefusingWhilePressed) {
  auto guarded = Linkage("g", 0, {Relay("r", 0)});
  guarded.AbnormalTenMaxExcCount = 3;
  LoadPort({guarded, Linkage("g", 0, {Relay("later", 1)})});
  mapKeys.erase("g");
  testing::internal::CaptureStdout();
  for (int i = 0; i < 4; ++i) {
    Run("g");
    common::Clock::Advance(1s);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(recorder.WaitRelays(4));
  WaitIdle();
  // The first two run both linkages; the third and fourth stop at the guard.
  EXPECT_EQ(recorder.Relays().size(), 4u);
  std::size_t refusals = 0;
  for (auto at = out.find("过载保护 不执行"); at != std::string::npos; at = out.find("过载保护 不执行", at + 1)) ++refusals;
  EXPECT_EQ(refusals, 2u);
  common::Clock::Advance(10s);  // the window has passed
  Run("g");
  EXPECT_TRUE(recorder.WaitRelays(6));
}

TEST_F(LinkageInterpreterTest, ExecutionCountingFiresTheCountKey) {
  struct Case {
    std::int64_t condition;
    std::vector<int> fires_on;  // executions (from 1) that run MaxCountKey, out of 9
  };
  for (const Case& c : {Case{3, {3, 6, 9}}, Case{1, {2, 3, 4, 5, 6, 7, 8, 9}}}) {
    auto counted = Linkage("c", 5);
    counted.MaxCountCondition = c.condition;
    counted.MaxCountKey = "max";
    LoadPort({counted});
    MapMaxCountKey.erase("c");
    std::vector<int> fired;
    for (int n = 1; n <= 9; ++n) {
      const std::size_t before = recorder.Keys().size();
      Run("c");
      WaitIdle();
      if (recorder.Keys().size() > before) fired.push_back(n);
    }
    EXPECT_EQ(fired, c.fires_on) << "MaxCountCondition " << c.condition;
    recorder.Clear();
  }
}

TEST_F(LinkageInterpreterTest, CrowdfundingDoublesFiresAtTheGoalAndSaturates) {
  struct Case {
    std::int64_t start, goal;
    int executions;
    std::int64_t fires;  // ExecutionKey runs
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  for (const Case& c : {Case{0, 8, 5, 0}, Case{1, 8, 3, 1}, Case{kMax / 2 + 1, kMax, 1, 1}}) {
    auto crowd = Linkage("f", 0);
    crowd.CrowdfundingGoalSubType = 1;
    LoadPort({crowd});
    app::MutableSettingModel().CrowdfundingGoal = {c.goal, c.start, "zero", "goal"};
    app::CrowdfundingCount = c.start;
    for (int i = 0; i < c.executions; ++i) Run("f");
    WaitIdle();
    const auto keys = recorder.Keys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "goal"), c.fires) << "start " << c.start;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "zero"), c.fires) << "start " << c.start;
    if (c.fires > 0) EXPECT_EQ(app::CrowdfundingCount.load(), 0);
    recorder.Clear();
  }
}

TEST_F(LinkageInterpreterTest, SimultaneousExecutionsCountEachExecutionOnce) {
  auto counted = Linkage("k", 0);
  counted.CrowdfundingGoalSubType = 1;
  counted.MaxCountCondition = 10;
  counted.MaxCountKey = "max";
  LoadPort({counted});
  MapMaxCountKey.erase("k");
  app::MutableSettingModel().CrowdfundingGoal = {std::int64_t{1} << 20, 1, "zero", "goal"};
  app::CrowdfundingCount = 1;
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 5; ++i) Run("k");
    });
  for (auto& t : threads) t.join();
  WaitIdle();
  const auto keys = recorder.Keys();
  // 100 executions: the count reaches 2^20 at the 20th doubling, exactly once.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "goal"), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "max"), 10);
  EXPECT_EQ(MapMaxCountKey.get("k"), std::optional<std::int64_t>(0));
}

TEST_F(LinkageInterpreterTest, RandomSelectionPostsDistinctRelaysAsOneListOrStopsTheKey) {
  auto random = Linkage("r", 1, {Relay("a", 0), Relay("b", 1), Relay("c", 2), Relay("d", 3), Relay("e", 0, 0)});
  random.RandomlySelectNumber = 2;
  LoadPort({random});
  Run("r");
  ASSERT_TRUE(recorder.WaitRelays(2));
  WaitIdle();
  const auto relays = recorder.Relays();
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_NE(relays[0], relays[1]);

  recorder.Clear();
  auto none = Linkage("n", 1, {Relay("a", 0)});
  none.RandomlySelectNumber = 0;
  LoadPort({none, Linkage("n", 0, {Relay("later", 1)})});
  const auto keyTime = app::KeyTime.load();
  common::Clock::Advance(1s);
  Run("n");
  WaitIdle();
  EXPECT_TRUE(recorder.Relays().empty());
  EXPECT_EQ(app::KeyTime.load(), keyTime);
}

TEST_F(LinkageInterpreterTest, ProgressTargetStopsAtTheGlobalListAndResets) {
  auto raise = Linkage("p", 6);
  raise.ExecutionCount = 3;
  LoadPort({raise, Linkage("z", 5)});
  app::MutableSettingModel().RelayModels = std::vector<model::RelayModel>(5, Relay("g", 0, -1));
  Run("p");
  Run("p");
  EXPECT_EQ(app::ExecutionCount.load(), 5);
  app::ExecutionIndex = 4;
  Run("z");
  EXPECT_EQ(app::ExecutionCount.load(), 0);
  EXPECT_EQ(app::ExecutionIndex.load(), 0);
}

TEST_F(LinkageInterpreterTest, BlindBoxRunsItsKeysAndSpeechOnlyWhenItHasKeys) {
  SpokenTexts spoken;
  platform::ScopedSpeechOverride use(spoken);
  model::SlotMachineRelayModel empty;
  empty.Probability = 1;
  empty.SpeakMsg = "nothing";
  auto box = Linkage("b", 10);
  box.SlotMachineRelays = {empty};
  LoadPort({box});
  Run("b");
  WaitIdle();
  EXPECT_TRUE(recorder.Keys().empty());

  model::SlotMachineRelayModel full;
  full.Probability = 1;
  full.Keys = {"x", "y"};
  full.SpeakMsg = "box";
  box.SlotMachineRelays = {full};
  LoadPort({box});
  Run("b");
  EXPECT_TRUE(recorder.WaitKeys(2));
  WaitIdle();
  auto keys = recorder.Keys();
  std::sort(keys.begin(), keys.end());  // each key runs in a task of its own
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(spoken.Texts(), std::vector<std::string>{"box"});
}

TEST_F(LinkageInterpreterTest, KeyMusicPlaysOnlyAfterTheGap) {
  auto music = Linkage("m", 5);
  music.KeyMusic = "mp3/none.mp3";
  LoadPort({music});
  common::Clock::Advance(1s);
  testing::internal::CaptureStdout();
  Run("m");
  common::Clock::Advance(100ms);
  Run("m");
  common::Clock::Advance(300ms);
  Run("m");
  const std::string out = testing::internal::GetCapturedStdout();
  std::size_t plays = 0;
  for (auto at = out.find("播放按键音频"); at != std::string::npos; at = out.find("播放按键音频", at + 1)) ++plays;
  EXPECT_EQ(plays, 2u);
}

TEST_F(LinkageInterpreterTest, AKeyThatLeadsBackToItselfIsRefusedOnce) {
  SetFollowUpExecutor(nullptr);  // the real engine: the key sequence executes "loop" again
  auto loop = Linkage("loop", 8);
  loop.KeyS = {"loop"};
  LoadPort({loop, Linkage("loop", 0, {Relay("tick", 0)})});
  testing::internal::CaptureStderr();
  EventExecution("loop", 0);
  ASSERT_TRUE(recorder.WaitRelays(kMaxChainHops + 1));
  WaitIdle();
  std::this_thread::sleep_for(50ms);
  WaitIdle();
  const std::string log = testing::internal::GetCapturedStderr();
  // The root and 32 follow-ups ran; the 33rd hop was refused, once, and the chain ended there.
  EXPECT_EQ(recorder.Relays().size(), static_cast<std::size_t>(kMaxChainHops + 1));
  EXPECT_NE(log.find("key chain: \"loop\" not executed"), std::string::npos) << log;
  EXPECT_EQ(log.find("key chain:", log.find("key chain:") + 1), std::string::npos) << log;
}

TEST_F(LinkageInterpreterTest, AConditionKeyThatLeadsBackToItsRelayIsRefusedThroughTheQueue) {
  SetFollowUpExecutor(nullptr);
  // Port 0 holds relay "c" whose condition key is "c" twice: every action queues two more.
  model::RelayModel relay = Relay("cond", 0, -1);
  relay.ExecutionKey = "c";
  relay.ExecutionKeyCount = 2;
  model::SerialSettingModel port;
  port.SerialType = 0;
  port.SlotMachineSignals.resize(1);
  port.SlotMachineSignals[0].ModbusSubNo = 1;
  port.KeyBoardLinkages = {Linkage("c", 0, {relay})};
  app::MutableSettingModel().SerialSettings = {port};
  ResetInputStates(0, 1);  // input 0 of board 1 shows state 0: the condition holds
  DeviceActions actions = recorder.Actions();
  auto record = actions.openRelay;
  actions.openRelay = [record](std::int64_t i, const model::RelayModel& r) {
    record(i, r);
    OpenRelay2(i, r);
  };
  CreateDispatchQueues(0, app::SettingModel.SerialSettings[0], actions);
  ResetKeyIndex();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EventExecution("c", 0);
  // The chain passes its relays through the port's queue; it is refused once its executions
  // run out, instead of doubling until the pool is full.
  for (std::size_t seen = 0, now = 1; seen != now;) {
    seen = recorder.Relays().size();
    std::this_thread::sleep_for(200ms);
    WaitIdle();
    now = recorder.Relays().size();
  }
  testing::internal::GetCapturedStdout();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_LE(recorder.Relays().size(), static_cast<std::size_t>(kMaxChainExecutions + 2));
  EXPECT_NE(log.find("key chain: \"c\" not executed"), std::string::npos);
  EXPECT_EQ(log.find("key chain:", log.find("key chain:") + 1), std::string::npos) << "one line per chain";
  ResetInputStates(0, 0);
}

TEST_F(LinkageInterpreterTest, AnOverrideKeyForAFullQueueIsDroppedWithoutHoldingTheCaller) {
  auto override = Linkage("o", 7);
  override.SlotMachineExecutionMethod = 2;
  LoadPort({override});
  while (app::chanPerSlotMachineKey.try_take()) {}
  for (std::size_t k = 0; k < app::kSlotMachineQueueCapacity; ++k) ASSERT_TRUE(app::chanPerSlotMachineKey.try_put("earlier"));
  testing::internal::CaptureStderr();
  Run("o");  // returns at once: nothing takes override keys until a draw runs
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("override key \"o\" dropped"), std::string::npos) << log;
  while (app::chanPerSlotMachineKey.try_take()) {}
  Run("o");
  EXPECT_EQ(app::chanPerSlotMachineKey.try_take(), std::optional<std::string>("o"));
}

}  // namespace
