// The dispatch queues of a port: which queues each SerialType gets under which keys, and that
// their tasks hand every item to the right device action, in order per queue.
#include "controller/logic/serial_dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/signal.h"
#include "common/task.h"

using namespace logic;

using namespace std::chrono_literals;

namespace {

// Records the device actions the queue tasks call, one line each.
class Recorder {
 public:
  DeviceActions Actions() {
    DeviceActions a;
    a.openRelay = [this](std::int64_t i, const model::RelayModel& r) { Add(i, "relay " + r.RelayDesc); };
    a.sendVoltage = [this](std::int64_t i, const model::VoltageRegulationModel& v) { Add(i, "voltage " + v.VoltageDescription); };
    a.sendModbus = [this](std::int64_t i, const model::ModbusDataDownControlModel& m) { Add(i, "modbus " + m.ControlDesc); };
    a.sendDown = [this](std::int64_t i, const std::vector<model::DownDataModel>& list) {
      std::string text = "down";
      for (const auto& d : list) text += " " + d.CodeDesc;
      Add(i, text);
    };
    a.startLottery = [this](std::int64_t i, std::int64_t n) { Add(i, "lottery " + std::to_string(n)); };
    a.announce = [this](const std::string& json) { Add(-1, "overlay " + json); };
    return a;
  }

  // The calls so far, once there are `n` of them or `timeout` has passed.
  std::vector<std::string> Wait(std::size_t n, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  // Notifies under the lock: the test may destroy the recorder as soon as it sees the call.
  void Add(std::int64_t i, std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::to_string(i) + " " + call);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

model::RelayModel Relay(std::string desc, std::int64_t number, std::int64_t sub) {
  model::RelayModel r;
  r.RelayDesc = std::move(desc);
  r.RelayNumber = number;
  r.ModbusSubNo = sub;
  return r;
}

model::KeyBoardLinkageModel Linkage(std::string key, std::vector<model::RelayModel> relays) {
  model::KeyBoardLinkageModel l;
  l.Key = std::move(key);
  l.RelayModels = std::move(relays);
  return l;
}

model::SerialSettingModel Port(std::int64_t type, std::vector<model::KeyBoardLinkageModel> linkages) {
  model::SerialSettingModel e;
  e.SerialType = type;
  e.KeyBoardLinkages = std::move(linkages);
  return e;
}

// Two linkages of key "A" and one of "B"; relays 1/1 appear twice, 1/12 and 11/2 share a key.
model::SerialSettingModel SamplePort(std::int64_t type) {
  return Port(type, {Linkage("A", {Relay("a1", 1, 1), Relay("a2", 2, 1)}),
                     Linkage("B", {Relay("b1", 1, 1), Relay("b2", 1, 12)}),
                     Linkage("A", {Relay("a3", 11, 2)})});
}

TEST(SerialDispatch, TextKeys) {
  struct Case { std::string got, want; } cases[] = {
      {RelayQueueKey(0, 2, 1), "0_21"},
      {RelayQueueKey(0, 1, 12), "0_112"},
      {RelayQueueKey(0, 11, 2), "0_112"},
      {RelayQueueKey(10, 0, 0), "10_00"},
      {KeyQueueKey(3, "礼物"), "3_礼物"},
      {PositionKeyQueueKey(1, 2, "A"), "1_2_A"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SerialDispatch, QueuesEachSerialTypeGets) {
  struct Case {
    std::int64_t port, type;
    std::vector<std::string> relay, relayList, byKey;  // keys present in the text-keyed tables
    bool perPort;
  } cases[] = {
      {10, 0, {"10_00", "10_21", "10_33"}, {}, {}, false},
      {11, 1, {"11_11", "11_21", "11_112"}, {"11_0_A", "11_1_B", "11_2_A"}, {"11_A", "11_B"}, false},
      {12, 2, {}, {}, {}, true},
      {13, 4, {}, {}, {}, false},
      {14, 5, {"14_11", "14_21", "14_112"}, {}, {}, false},
      {15, 7, {}, {}, {}, false},
  };
  Recorder recorder;
  for (const auto& c : cases) {
    CreateDispatchQueues(c.port, SamplePort(c.type), recorder.Actions());
    const std::string p = std::to_string(c.port);
    for (const auto& k : c.relay) EXPECT_TRUE(mapSerialRelayMsg.get(k)) << k;
    for (const auto& k : c.relayList) EXPECT_TRUE(mapKeySerialRelayMsgs.get(k)) << k;
    for (const auto& k : c.byKey) {
      EXPECT_TRUE(mapKeySerialtageMsgs.get(k)) << k;
      EXPECT_TRUE(mapKeySerialModbusMsgs.get(k)) << k;
    }
    std::size_t grid = 0;
    mapSerialRelayMsg.for_each([&](const std::string& k, const auto&) { grid += k.rfind(p + "_", 0) == 0; });
    EXPECT_EQ(grid, c.type == 0 ? 16u : c.relay.size()) << "type " << c.type;
    if (c.type != 1) {
      EXPECT_FALSE(mapKeySerialModbusMsgs.get(p + "_A")) << "type " << c.type;
      EXPECT_FALSE(mapKeySerialRelayMsgs.get(p + "_0_A")) << "type " << c.type;
    }
    EXPECT_EQ(mapSerialRelayMsgs.get(c.port).has_value(), c.perPort) << "type " << c.type;
    EXPECT_EQ(mapSerialVoltageMsgs.get(c.port).has_value(), c.perPort) << "type " << c.type;
    EXPECT_EQ(mapSerialModbusMsgs.get(c.port).has_value(), c.perPort) << "type " << c.type;
    // Every kind of port takes raw data and lottery runs.
    EXPECT_TRUE(mapSerialRelayDownDatas.get(c.port)) << "type " << c.type;
    EXPECT_TRUE(mapKeySerialLotteryLight.get(p + "_A")) << "type " << c.type;
    EXPECT_TRUE(mapKeySerialLotteryLight.get(p + "_B")) << "type " << c.type;
  }
}

TEST(SerialDispatch, LinkagesNamingOneRelayOrKeyShareItsQueue) {
  Recorder recorder;
  CreateDispatchQueues(20, SamplePort(1), recorder.Actions());
  auto shared = *mapSerialRelayMsg.get("20_11");
  shared->put(Relay("first", 1, 1));
  shared->put(Relay("second", 1, 1));
  EXPECT_EQ(recorder.Wait(2), (std::vector<std::string>{"20 relay first", "20 relay second"}));
}

TEST(SerialDispatch, KeyQueuesOfPerRelayPortsRunTheirListsInOrder) {
  Recorder recorder;
  CreateDispatchQueues(21, SamplePort(1), recorder.Actions());

  model::ModbusDataDownControlModel m1, m2;
  m1.ControlDesc = "m1";
  m2.ControlDesc = "m2";
  (*mapKeySerialModbusMsgs.get("21_A"))->put({m1, m2});
  auto calls = recorder.Wait(3);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "21 modbus m1", "21 modbus m2",
                       R"(-1 overlay {"DataTag":"SerialModbus_21","DataType":0,"DataValue":0})"}));

  model::VoltageRegulationModel v1, v2;
  v1.VoltageDescription = "v1";
  v2.VoltageDescription = "v2";
  (*mapKeySerialtageMsgs.get("21_B"))->put({v1, v2});
  calls = recorder.Wait(5);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()), (std::vector<std::string>{"21 voltage v1", "21 voltage v2"}));

  (*mapKeySerialRelayMsgs.get("21_1_B"))->put({Relay("x", 0, 0), Relay("y", 5, 5)});
  calls = recorder.Wait(7);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()), (std::vector<std::string>{"21 relay x", "21 relay y"}));
}

TEST(SerialDispatch, PerPortQueuesSendNoOverlayMessage) {
  Recorder recorder;
  CreateDispatchQueues(22, SamplePort(2), recorder.Actions());
  model::ModbusDataDownControlModel m;
  m.ControlDesc = "m";
  (*mapSerialModbusMsgs.get(22))->put({m});
  model::DownDataModel d;
  d.CodeDesc = "d";
  (*mapSerialRelayDownDatas.get(22))->put({d, d});
  model::LotteryLightLinkageModel light;
  light.LightCount = 3;
  (*mapKeySerialLotteryLight.get("22_B"))->put(light);
  auto calls = recorder.Wait(3);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"22 down d d", "22 lottery 3", "22 modbus m"}));
  EXPECT_EQ(recorder.Wait(4, 100ms).size(), 3u) << "no overlay message after a whole-port Modbus list";
}

// A slow action holds up only its own queue.
TEST(SerialDispatch, OneQueueWaitsForItsItemWhileOthersRun) {
  Recorder recorder;
  common::Signal release;
  DeviceActions actions = recorder.Actions();
  auto record = actions.openRelay;
  actions.openRelay = [&, record](std::int64_t i, const model::RelayModel& r) {
    if (r.RelayDesc == "slow") release.wait_for(5s);
    record(i, r);
  };
  CreateDispatchQueues(23, Port(0, {}), actions);
  (*mapSerialRelayMsg.get("23_00"))->put(Relay("slow", 0, 0));
  (*mapSerialRelayMsg.get("23_00"))->put(Relay("after slow", 0, 0));
  (*mapSerialRelayMsg.get("23_10"))->put(Relay("other queue", 1, 0));
  EXPECT_EQ(recorder.Wait(1), (std::vector<std::string>{"23 relay other queue"}));
  EXPECT_EQ(recorder.Wait(2, 50ms).size(), 1u) << "the second item waits for the first";
  release.fire();
  EXPECT_EQ(recorder.Wait(3), (std::vector<std::string>{"23 relay other queue", "23 relay slow", "23 relay after slow"}));
}

// Queues borrow a thread only while they have work: a large configuration parks none.
TEST(SerialDispatch, ALargeConfigurationParksNoThreads) {
  constexpr int kPorts = 4, kLinkages = 200;
  Recorder recorder;
  auto before = common::pool_stats().running();
  for (int p = 0; p < kPorts; ++p) {
    std::vector<model::KeyBoardLinkageModel> linkages;
    for (int k = 0; k < kLinkages; ++k) linkages.push_back(Linkage("K" + std::to_string(k), {Relay("r", k, 1)}));
    CreateDispatchQueues(30 + p, Port(1, linkages), recorder.Actions());
  }
  EXPECT_LE(common::pool_stats().running(), before) << "no queue took a thread to wait for work";
  (*mapSerialRelayMsg.get(RelayQueueKey(33, 199, 1)))->put(Relay("last", 199, 1));
  EXPECT_EQ(recorder.Wait(1), (std::vector<std::string>{"33 relay last"}));
}

}  // namespace
