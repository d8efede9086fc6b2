// Executing a key: what each SerialType posts where, the selection rules, cancellation, the
// laser rig, train music on the manual clock, the order of posts within one execution, the
// endpoints of ClientType 2, and many tasks executing one key at once.
#include "controller/logic/event_execution.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/signal.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/key_index.h"
#include "controller/logic/key_selection.h"
#include "controller/logic/serial_dispatch.h"
#include "controller/logic/serial_led.h"
#include "controller/logic/tcp_service.h"
#include "controller/logic/udp_clients.h"

using namespace logic;
using namespace std::chrono_literals;

namespace {

// Records the device actions the queue handlers call, one line each. One recorder lives as long
// as the program, since queues of earlier tests stay in the process-wide tables.
class Recorder {
 public:
  DeviceActions Actions() {
    DeviceActions a;
    a.openRelay = [this](std::int64_t i, const model::RelayModel& r) {
      if (on_relay) on_relay(r);
      Add(i, "relay " + r.RelayDesc);
    };
    a.sendVoltage = [this](std::int64_t i, const model::VoltageRegulationModel& v) { Add(i, "voltage " + v.VoltageDescription); };
    a.sendModbus = [this](std::int64_t i, const model::ModbusDataDownControlModel& m) {
      Add(i, "modbus " + m.ControlDesc);
      if (m.ControlDesc == "hold") WaitReleased();
    };
    a.sendDown = [this](std::int64_t i, const std::vector<model::DownDataModel>& list) {
      std::string text = "down";
      for (const auto& d : list) text += " " + d.CodeDesc;
      Add(i, text);
    };
    a.startLottery = [this](std::int64_t i, std::int64_t n) { Add(i, "lottery " + std::to_string(n)); };
    a.announce = [](const std::string&) {};
    return a;
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::size_t Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count(calls_.begin(), calls_.end(), call);
  }
  // Waits (real time, bounded) until `call` was recorded `times` times.
  bool WaitFor(const std::string& call, std::size_t times = 1, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::count(calls_.begin(), calls_.end(), call) >= static_cast<std::ptrdiff_t>(times); });
  }
  // Modbus records "hold" wait from Hold() until Release().
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

  std::function<void(const model::RelayModel&)> on_relay;  // set by a test before it executes

 private:
  void Add(std::int64_t i, std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::to_string(i) + " " + call);
    cv_.notify_all();
  }

  void WaitReleased() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;  // guarded by mu_
  bool held_ = false;               // guarded by mu_
};

Recorder& recorder = *new Recorder();

template <class K, class V>
void ClearTable(common::ConcurrentMap<K, V>& table) {
  std::vector<K> keys;
  table.for_each([&](const auto& k, const auto&) { keys.push_back(k); });
  for (const auto& k : keys) table.erase(k);
}

template <class Table, class Fn>
void EachQueue(Table& table, Fn fn) {
  table.for_each([&](const auto&, const auto& q) { fn(*q); });
}

// Waits until every dispatch queue has handled what it was given: whatever an execution posted
// has then reached the recorder.
void Settle() {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    bool idle = true;
    auto check = [&](const auto& q) { idle = idle && q.size() == 0 && !q.busy(); };
    EachQueue(mapSerialRelayDownDatas, check);
    EachQueue(mapKeySerialLotteryLight, check);
    EachQueue(mapSerialRelayMsg, check);
    EachQueue(mapKeySerialRelayMsgs, check);
    EachQueue(mapKeySerialtageMsgs, check);
    EachQueue(mapKeySerialModbusMsgs, check);
    EachQueue(mapSerialRelayMsgs, check);
    EachQueue(mapSerialVoltageMsgs, check);
    EachQueue(mapSerialModbusMsgs, check);
    EachQueue(MapUDPDownMsg, check);
    EachQueue(MapTCPSerciceDownMsg, check);
    if (idle) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a dispatch queue did not drain";
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<std::string> OverlayMessages() {
  std::vector<std::string> out;
  while (auto m = app::Chanwebsokemsg.try_take()) out.push_back(*m);
  return out;
}

std::string Tag(const std::string& tag, std::int64_t value) {
  return R"({"DataTag":")" + tag + R"(","DataType":0,"DataValue":)" + std::to_string(value) + "}";
}

model::RelayModel Relay(std::string desc, std::int64_t number, std::int64_t sub, std::int64_t frequency = 1) {
  model::RelayModel r;
  r.RelayDesc = std::move(desc);
  r.RelayNumber = number;
  r.ModbusSubNo = sub;
  r.Frequency = frequency;
  return r;
}

model::KeyBoardLinkageModel Linkage(std::string key, std::int64_t method, std::vector<model::RelayModel> relays = {}) {
  model::KeyBoardLinkageModel l;
  l.Key = std::move(key);
  l.ExecutionMethod = method;
  l.RelayModels = std::move(relays);
  return l;
}

model::SerialSettingModel Port(std::int64_t type, std::vector<model::KeyBoardLinkageModel> linkages) {
  model::SerialSettingModel e;
  e.SerialType = type;
  e.KeyBoardLinkages = std::move(linkages);
  return e;
}

model::DownDataModel Down(std::string desc, std::string data = "a1b2", std::int64_t msgType = 0) {
  model::DownDataModel d;
  d.CodeDesc = std::move(desc);
  d.Data = std::move(data);
  d.MsgType = msgType;
  return d;
}

class EventExecutionTest : public testing::Test {
 protected:
  void SetUp() override {
    Settle();
    app::MutableSettingModel() = {};
    ResetKeyIndex();
    recorder.Clear();
    recorder.on_relay = nullptr;
    ClearTable(mapLEDModbuMaxCount);
    ClearTable(MapUDPDownMsg);
    ClearTable(MapTCPSerciceDownMsg);
    OverlayMessages();
    while (app::chanJGFSKey.try_take()) {}
    while (app::chanJGDJKey.try_take()) {}
  }
  void TearDown() override { recorder.Release(); }

  // Installs the ports (and their dispatch queues) as the configuration.
  static void LoadPorts(std::vector<model::SerialSettingModel> ports) {
    app::MutableSettingModel().SerialSettings = std::move(ports);
    const auto& loaded = app::SettingModel.SerialSettings;
    for (std::size_t i = 0; i < loaded.size(); ++i) CreateDispatchQueues(static_cast<std::int64_t>(i), loaded[i], recorder.Actions());
    ResetKeyIndex();
  }
};

TEST_F(EventExecutionTest, LaserRigKeysReachOnlyTheLaserQueues) {
  LoadPorts({Port(0, {Linkage("1", 0, {Relay("r", 0, 0)}), Linkage("2", 0, {Relay("r", 0, 0)})})});
  app::MutableSettingModel().DeviceType = 4;
  EventExecution("1", 0);
  EventExecution("2", 0);
  EventExecution("3", 0);
  Settle();
  EXPECT_EQ(app::chanJGFSKey.try_take(), std::optional<std::string>("1"));
  EXPECT_EQ(app::chanJGDJKey.try_take(), std::optional<std::string>("2"));
  EXPECT_EQ(app::chanJGFSKey.size() + app::chanJGDJKey.size(), 0u);
  EXPECT_TRUE(recorder.Calls().empty());
}

// Linkages that select nothing are passed over; the relay queue key is "<port>_<relay><sub>".
TEST_F(EventExecutionTest, GridPortPostsTheFirstSelectingLinkagesRelays) {
  LoadPorts({Port(0, {Linkage("A", 3, {Relay("cascade", 0, 1)}), Linkage("A", 1, {}),
                      Linkage("A", 0, {Relay("second", 2, 1), Relay("third", 3, 1)}),
                      Linkage("A", 0, {Relay("later", 1, 1)})})});
  EventExecution("A", 0);
  Settle();
  auto calls = recorder.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"0 relay second", "0 relay third"}));
  EXPECT_EQ((*mapSerialRelayMsg.get("0_21"))->wakeups() > 0, true);

  recorder.Clear();
  EventExecution("nothing", 0);
  EventExecution("", 0);
  Settle();
  EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(EventExecutionTest, RandomMethodPostsExactlyOneRelayEachAboutAThird) {
  LoadPorts({Port(0, {Linkage("R", 1, {Relay("x", 0, 0), Relay("y", 1, 0), Relay("z", 2, 0)})})});
  constexpr int kDraws = 3000;
  for (int n = 0; n < kDraws; ++n) EventExecution("R", 0);
  Settle();
  std::size_t x = recorder.Count("0 relay x"), y = recorder.Count("0 relay y"), z = recorder.Count("0 relay z");
  EXPECT_EQ(x + y + z, static_cast<std::size_t>(kDraws));
  // 1000 expected each; 150 is about six standard deviations.
  for (std::size_t c : {x, y, z}) {
    EXPECT_GT(c, 850u);
    EXPECT_LT(c, 1150u);
  }
}

TEST_F(EventExecutionTest, TrainMusicEntryByRepetition) {
  std::vector<model::SlotMachineTrainMusicModel> three{{"one", 1}, {"two", 2}, {"three", 3}};
  std::vector<model::SlotMachineTrainMusicModel> one{{"only", 1}}, none;
  struct Case {
    const std::vector<model::SlotMachineTrainMusicModel>& musics;
    std::int64_t count;
    std::string want;  // "" for none
  } cases[] = {{three, 0, ""}, {three, -1, ""}, {three, 1, "one"}, {three, 2, "three"},
               {three, 9, "three"}, {one, 1, "only"}, {one, 0, ""}, {none, 1, ""}};
  for (const auto& c : cases) {
    const auto* got = TrainMusicFor(c.count, c.musics);
    EXPECT_EQ(got ? got->Music : "", c.want) << c.musics.size() << " entries, repetition " << c.count;
  }
  EXPECT_EQ(TrainMusicPause({"m", -5}), 0s);
  EXPECT_EQ(TrainMusicPause({"m", INT64_MAX}), std::chrono::seconds(kMaxTrainMusicPause));
}

// A repetition waits its train music's time (on the clock) before anything is posted.
TEST_F(EventExecutionTest, RepetitionWaitsForItsTrainMusic) {
  LoadPorts({Port(0, {Linkage("K", 0, {Relay("after music", 0, 0)})})});
  app::MutableSettingModel().SlotMachineTrainMusics = {{"missing-1.mp3", 2}, {"missing-2.mp3", 5}, {"missing-3.mp3", 7}};
  common::Clock::SetManual();
  std::thread caller([] { EventExecution("K", 1); });
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(1999ms);
  EXPECT_EQ(recorder.Count("0 relay after music"), 0u);
  common::Clock::Advance(1ms);
  caller.join();
  common::Clock::set_speed(1);
  EXPECT_TRUE(recorder.WaitFor("0 relay after music"));
}

// The queue handler of key "M" holds its first list; of the two waiting behind it, cancelling
// from key "X" drops the older.
TEST_F(EventExecutionTest, DelKeyDropsTheOlderOfTwoWaitingModbusLists) {
  auto canceller = Linkage("X", 5);
  canceller.DelKey = "M";
  auto noCancel = Linkage("X", 5);  // an empty DelKey cancels nothing, even with a key "" about
  LoadPorts({Port(1, {Linkage("M", 0), Linkage("", 0), canceller, noCancel})});
  auto queue = *mapKeySerialModbusMsgs.get("0_M");
  auto blankQueue = *mapKeySerialModbusMsgs.get("0_");
  auto list = [](std::string desc) { return std::vector<model::ModbusDataDownControlModel>{{std::move(desc)}}; };
  recorder.Hold();
  blankQueue->put(list("hold"));
  blankQueue->put(list("blank"));
  queue->put(list("hold"));
  ASSERT_TRUE(recorder.WaitFor("0 modbus hold", 2));
  queue->put(list("older"));
  queue->put(list("newer"));
  EventExecution("X", 0);
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_EQ(blankQueue->size(), 1u);
  recorder.Release();
  Settle();
  EXPECT_EQ(recorder.Count("0 modbus older"), 0u);
  EXPECT_EQ(recorder.Count("0 modbus newer"), 1u);
  EXPECT_EQ(recorder.Count("0 modbus blank"), 1u);
}

TEST_F(EventExecutionTest, LedPortAddsEachRelaysFrequencyToItsCounter) {
  LoadPorts({Port(0, {}), Port(4, {Linkage("L", 0, {Relay("a", 0, 1, 5), Relay("b", 3, 1, 5), Relay("c", 0, 0, 2),
                                                   Relay("negative", 0, 1, -3)})})});
  EventExecution("L", 0);
  EXPECT_EQ(mapLEDModbuMaxCount.get(LEDCounterKey(1, 1)), std::optional<std::int64_t>(12));  // 0 addresses display 1
  EventExecution("L", 0);
  EXPECT_EQ(mapLEDModbuMaxCount.get("1_1"), std::optional<std::int64_t>(24));
  Settle();
  EXPECT_TRUE(recorder.Calls().empty());
}

// For one execution the linkage's tag and then each relay's tag (with its Frequency) are queued
// before the relay itself.
TEST_F(EventExecutionTest, OverlayTagsAreQueuedBeforeTheRelays) {
  auto linkage = Linkage("T", 0, {Relay("first", 0, 0, 3), Relay("second", 1, 0, 4)});
  linkage.WebSoketData.DataTag = "linkage";
  linkage.RelayModels[0].WebSoketData.DataTag = "relay1";
  LoadPorts({Port(0, {linkage})});
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu: overlay messages queued when a relay ran
  recorder.on_relay = [&](const model::RelayModel& r) {
    if (r.RelayDesc != "first") return;
    std::lock_guard<std::mutex> lock(mu);
    seen = OverlayMessages();
  };
  EventExecution("T", 0);
  Settle();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{Tag("linkage", 0), Tag("relay1", 3)}));
}

TEST_F(EventExecutionTest, SeparatePortPostsFeedbackVoltageModbusLotteryAndDownData) {
  auto linkage = Linkage("S", 0);
  linkage.VoltageRegulations = {{"v1"}, {"v2"}};
  linkage.ModbusDataDownControls = {{"m1"}};
  linkage.FeedbackSignalCount.FeedbackCount = 3;
  linkage.FeedbackSignalCount.LEDDisplay = {0, 7, 2, 1};  // display 2 of an unconfigured port, mirrored
  linkage.LotteryLightLinkage.LightCount = 6;
  linkage.DownDatas = {Down("d1"), Down("d2")};
  auto second = Linkage("S", 0);
  second.FeedbackSignalCount.FeedbackCount = 2;
  app::FeedbackCount = 10;
  LoadPorts({Port(1, {linkage, second})});
  EventExecution("S", 0);
  Settle();
  auto calls = recorder.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"0 down d1 d2", "0 lottery 6", "0 modbus m1", "0 voltage v1", "0 voltage v2"}));
  EXPECT_EQ(app::FeedbackCount.load(), 15);
  EXPECT_EQ(OverlayMessages(), (std::vector<std::string>{R"({"DataTag":"2","DataType":7,"DataValue":13})"}));
}

TEST_F(EventExecutionTest, TogetherPortPostsWholeListsAndCountsLedSixRelays) {
  auto counted = Relay("counted", 0, 1, 4);
  counted.LEDDisplay = {6, 5, 3, 0};
  auto linkage = Linkage("G", 0, {Relay("plain", 1, 1), counted});
  linkage.VoltageRegulations = {{"v"}};
  linkage.ModbusDataDownControls = {{"m"}};
  LoadPorts({Port(2, {linkage})});
  EventExecution("G", 0);
  Settle();
  EXPECT_EQ(recorder.Calls().size(), 4u);
  for (const char* call : {"0 relay plain", "0 relay counted", "0 voltage v", "0 modbus m"}) EXPECT_EQ(recorder.Count(call), 1u) << call;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!mapLEDModbuMaxCount.get(LEDCounterKey(5, 3)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(mapLEDModbuMaxCount.get(LEDCounterKey(5, 3)), std::optional<std::int64_t>(4));
}

TEST_F(EventExecutionTest, LoadingMaterialsKeyClearsThePressDownTime) {
  struct Case { std::int64_t isOpend; std::string key; std::int64_t want; } cases[] = {
      {1, "load", 0}, {1, "other", 500}, {0, "load", 500}};
  for (const auto& c : cases) {
    app::MutableSettingModel().PressurizedEggSetting.IsOpend = c.isOpend;
    app::MutableSettingModel().PressurizedEggSetting.LoadingMaterialsKey = "load";
    app::PressurizedEggPressDownEndTime = 500;
    EventExecution(c.key, 0);
    EXPECT_EQ(app::PressurizedEggPressDownEndTime.load(), c.want) << c.isOpend << " " << c.key;
  }
}

// Only endpoints of ClientType 2 get data, from the first linkage of the key, if it has any.
TEST_F(EventExecutionTest, EndpointsOfClientTypeTwoGetTheFirstLinkagesDownData) {
  auto withData = Linkage("E", 0);
  withData.DownDatas = {Down("e1")};
  auto empty = Linkage("E", 0);
  auto later = Linkage("E", 0);
  later.DownDatas = {Down("later")};
  auto endpoint = [](std::int64_t type, std::vector<model::KeyBoardLinkageModel> l) {
    model::ClientSettingModel c;
    c.ClientType = type;
    c.KeyBoardLinkages = std::move(l);
    return c;
  };
  auto& setting = app::MutableSettingModel();
  setting.TCPServices = {endpoint(1, {withData}), endpoint(2, {withData}), endpoint(2, {empty, later})};
  setting.UDPClients = {endpoint(2, {later}), endpoint(0, {withData})};
  ResetKeyIndex();
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
  auto recordingQueue = [&](std::string name) {
    return std::make_shared<EndpointQueue>(10, [&, name](auto& list) {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& d : list) got.push_back(name + " " + d.CodeDesc);
    });
  };
  for (std::int64_t i = 0; i < 3; ++i) MapTCPSerciceDownMsg.set(i, recordingQueue("tcp" + std::to_string(i)));
  for (std::int64_t i = 0; i < 2; ++i) MapUDPDownMsg.set(i, recordingQueue("udp" + std::to_string(i)));
  EventExecution("E", 0);
  Settle();
  std::lock_guard<std::mutex> lock(mu);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"tcp1 e1", "udp0 later"}));
}

// The index answers exactly as a walk over the linkages does.
TEST_F(EventExecutionTest, IndexMatchesTheWalkOverEveryLinkage) {
  auto relaysOf = [](std::initializer_list<const char*> names) {
    std::vector<model::RelayModel> v;
    for (const char* n : names) v.push_back(Relay(n, 0, 0));
    return v;
  };
  LoadPorts({Port(0, {Linkage("a", 2, relaysOf({"a2"})), Linkage("b", 0, relaysOf({"b0"})), Linkage("a", 0, relaysOf({"a0", "a1"}))}),
             Port(5, {Linkage("c", 0)}), Port(1, {Linkage("a", 0, relaysOf({"p2"}))})});
  const auto& ports = app::SettingModel.SerialSettings;
  for (const char* key : {"a", "b", "c", "zz"}) {
    const KeyMatches& m = CurrentKeyIndex().Find(key);
    std::map<std::int64_t, std::vector<std::uint32_t>> indexed;
    for (const auto& p : m.ports) indexed[p.port] = p.positions;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      auto walked = MatchingPositions(key, ports[i].KeyBoardLinkages);
      auto it = indexed.find(static_cast<std::int64_t>(i));
      EXPECT_EQ(it == indexed.end() ? std::vector<std::uint32_t>{} : it->second, walked) << key << " port " << i;
      // Every SerialType 1 port is visited for every key, matched or not.
      if (ports[i].SerialType == 1) EXPECT_NE(it, indexed.end()) << key;
      auto viaIndex = SelectRelays(ports[i], walked);
      auto viaWalk = GetKeyBoradLinkage(key, ports[i]);
      ASSERT_EQ(viaIndex.size(), viaWalk.size());
      for (std::size_t r = 0; r < viaWalk.size(); ++r) EXPECT_EQ(viaIndex[r].RelayDesc, viaWalk[r].RelayDesc);
    }
  }
}

int ConnectTcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 10,000 executions of one key from 50 tasks at once: every device action runs once per execution
// with its own record, the TCP client receives exactly 10,000 whole A1 B2 frames, the LED counter
// and the feedback count lose nothing, every queue drains and the pool goes back to idle.
TEST_F(EventExecutionTest, FiftyTasksExecutingOneKeyTenThousandTimes) {
  constexpr int kTasks = 50, kPerTask = 200, kTotal = kTasks * kPerTask;
  auto grid = Linkage("G", 0, {Relay("g0", 0, 1), Relay("g1", 1, 1)});
  grid.DownDatas = {Down("d")};
  auto separate = Linkage("G", 0);
  separate.VoltageRegulations = {{"v"}};
  separate.ModbusDataDownControls = {{"m"}};
  separate.FeedbackSignalCount.FeedbackCount = 1;
  separate.FeedbackSignalCount.LEDDisplay = {0, 9, 1, 0};
  auto together = Linkage("G", 0, {Relay("t0", 0, 1), Relay("t1", 1, 1)});
  auto led = Linkage("G", 0, {Relay("l", 0, 2, 3)});
  app::FeedbackCount = 0;
  const auto baseline = common::pool_stats().running();
  // A TCP service with a reading client: the bytes of every execution arrive on a real socket.
  model::ClientSettingModel service;
  service.Host = "127.0.0.1";
  service.Port = "0";
  service.ClientType = 2;
  service.KeyBoardLinkages = {Linkage("G", 0)};
  service.KeyBoardLinkages[0].DownDatas = {Down("frame", "a1b2")};
  app::MutableSettingModel().TCPServices = {service};
  LoadTcpService();
  int client = ConnectTcp(TcpServiceLocalPort(0));
  ASSERT_GE(client, 0);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!TCPServiceConMaps.get(0) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    while (received.size() < 2 * kTotal) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  LoadPorts({Port(0, {grid}), Port(1, {separate}), Port(2, {together}), Port(4, {led})});
  testing::internal::CaptureStderr();  // one log line per list sent to the service

  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([] {
      for (int n = 0; n < kPerTask; ++n) EventExecution("G", 0);
    });
  }
  for (auto& t : tasks) t.join();
  Settle();
  reader.join();
  ::close(client);
  testing::internal::GetCapturedStderr();
  std::string frames;
  for (int n = 0; n < kTotal; ++n) frames += "\xa1\xb2";
  EXPECT_TRUE(received == frames) << received.size() << " bytes instead of " << frames.size() << " as a1 b2 pairs";

  for (const char* call : {"0 relay g0", "0 relay g1", "0 down d", "1 voltage v", "1 modbus m", "2 relay t0", "2 relay t1"}) {
    EXPECT_EQ(recorder.Count(call), static_cast<std::size_t>(kTotal)) << call;
  }
  EXPECT_EQ(recorder.Calls().size(), static_cast<std::size_t>(7 * kTotal)) << "nothing else, nothing malformed";
  EXPECT_EQ(app::FeedbackCount.load(), kTotal);
  EXPECT_EQ(mapLEDModbuMaxCount.get(LEDCounterKey(3, 2)), std::optional<std::int64_t>(3 * kTotal));
  deadline = std::chrono::steady_clock::now() + 10s;
  while (common::pool_stats().running() > baseline && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_LE(common::pool_stats().running(), baseline);
}

}  // namespace
