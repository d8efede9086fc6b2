// The virtual rig's devices in-process, on a manual time line: what it reads from a configuration,
// how it cuts and names frames, the lamps' timing, held pieces taken out once the line is quiet,
// and a pressed input let go after its time.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "controller/PubCode/ModbusCRC.h"
#include "controller/logic/relay_frames.h"
#include "controller/logic/serial_input_frames.h"
#include "controller/logic/serial_led.h"
#include "tools/virtual_rig/frames.h"
#include "tools/virtual_rig/rig.h"
#include "tools/virtual_rig/rig_plan.h"

using namespace std::chrono_literals;
using namespace virtual_rig;
namespace json = boost::json;

namespace {

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

RigPlan Plan(const std::string& text) {
  RigPlan plan;
  EXPECT_TRUE(LoadPlan(text, &plan).ok()) << text;
  return plan;
}

const json::object& Device(const json::object& state, int n, const std::string& id) {
  for (const auto& d : state.at("ports").as_array()[n].at("devices").as_array()) {
    if (d.at("id").as_string() == id) return d.as_object();
  }
  static const json::object none;
  ADD_FAILURE() << "no " << id << " on port " << n << ": " << json::serialize(state);
  return none;
}

}  // namespace

TEST(VirtualRigPlan, ReadsPortsAndTheDevicesAtTheirAddresses) {
  const RigPlan plan = Plan(R"({
    "deviceType": 1, "MonitorSerialPortNumber": "A",
    "serialsettings": [
      {"SerialPortNumber": "A", "KeyBoardLinkages": [{"Key": "k", "MonitorCode": "0f", "RelayModels": [
        {"RelayType": 1, "ModbusSubNo": 0, "RelayNumber": 2, "SubRelayModels_01": [{"RelayType": 1, "ModbusSubNo": 4, "RelayNumber": 6}]},
        {"RelayType": 0, "RelayNumber": 3}],
        "ModbusDataDownControls": [{"DeviceNo": 9}]}]},
      {"SerialPortNumber": ""},
      {"SerialPortNumber": "B", "SerialType": 4, "ListeningType": 2,
       "CumulativeCountFeedbackSignals": [{"SignalNumber": 3, "TriggerLevel": 5, "Key": "five"}]},
      {"SerialPortNumber": "A", "VoltageRegulations": [{"DeviceNo": 7}]}],
    "RelayModels": [{"RelayType": 1, "ModbusSubNo": 2, "RelayNumber": 0, "LEDDisplay": {"LEDDisplayType": 2, "SerialIndex": 0, "ModbusNo": 12}}],
    "PinBallSetting": {"PinBallPort": "C", "ManufacturerType": 1}})");
  ASSERT_EQ(plan.ports.size(), 3u) << "A twice is one port, the empty name none";
  const PortPlan& a = plan.ports[0];
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.serial_indexes, (std::vector<int>{0, 3}));
  EXPECT_TRUE(a.monitor);
  EXPECT_TRUE(a.a0_board);
  EXPECT_EQ(a.a0_channels, (std::set<int>{3}));
  // Board 1 (ModbusSubNo 0), the nested sub-relay's board 4, the global list's board 2, and the
  // claw machine's steering relays on board 1 of port 0.
  EXPECT_EQ(a.relay_boards.at(1), (std::set<int>{1, 2, 3, 4, 5, 7}));
  EXPECT_EQ(a.relay_boards.at(4), (std::set<int>{6}));
  EXPECT_EQ(a.relay_boards.at(2), (std::set<int>{0}));
  EXPECT_EQ(a.regulators, (std::set<std::uint8_t>{7}));
  EXPECT_EQ(a.register_devices, (std::set<std::uint8_t>{9}));
  EXPECT_EQ(a.displays, (std::set<std::uint8_t>{12}));
  const PortPlan& b = plan.ports[1];
  EXPECT_EQ(b.n, 1);
  EXPECT_EQ(b.displays.size(), 7u);
  EXPECT_EQ(b.listening_type, 2);
  ASSERT_EQ(b.inputs.size(), 1u);
  EXPECT_EQ(b.inputs[0].input, 3);
  EXPECT_EQ(b.inputs[0].level, 5);
  EXPECT_TRUE(plan.ports[2].pinball);
  EXPECT_EQ(plan.ports[2].pinball_protocol, 1);
  ASSERT_EQ(plan.monitor_codes.size(), 1u);
  EXPECT_EQ(plan.monitor_codes[0].code, "0f");

  RigPlan bad;
  EXPECT_FALSE(LoadPlan("{\"SerialSettings\": [", &bad).ok());
  EXPECT_FALSE(LoadPlan("[1, 2]", &bad).ok());
  EXPECT_TRUE(LoadPlan("{}", &bad).ok());
  EXPECT_TRUE(bad.ports.empty());
}

TEST(VirtualRigPlan, UnnamedEntriesGetPortsOfTheirOwnOnlyWhenAsked) {
  const std::string text = R"({"SerialSettings": [
      {"SerialPortNumber": "", "SerialDesc": "relays"}, {"SerialPortNumber": "A"}, {"SerialDesc": "no key"},
      {"serialportnumber": "", "SerialPortNumber": ""}, 7]})";
  std::string named;
  ASSERT_TRUE(NameUnnamedPorts(text, &named).ok());
  const RigPlan plan = Plan(named);
  ASSERT_EQ(plan.ports.size(), 4u) << named;
  EXPECT_EQ(plan.ports[0].name, "unnamed port 0");
  EXPECT_EQ(plan.ports[0].descs, std::vector<std::string>{"relays"});
  EXPECT_EQ(plan.ports[1].name, "A");
  EXPECT_EQ(plan.ports[2].name, "unnamed port 2");
  EXPECT_EQ(plan.ports[3].serial_indexes, std::vector<int>{3});
  // Every key of the name is set, so the rewritten copy keeps no empty duplicate.
  std::string copy;
  ASSERT_TRUE(RewriteConfig(named, plan, {"/p/0", "/p/1", "/p/2", "/p/3"}, &copy).ok());
  const json::array entries = json::parse(copy).at("SerialSettings").as_array();
  EXPECT_EQ(entries[0].at("SerialPortNumber"), "/p/0");
  EXPECT_EQ(entries[3].at("serialportnumber"), "/p/3");
  EXPECT_EQ(entries[3].at("SerialPortNumber"), "/p/3");
  EXPECT_EQ(entries[4], 7);
  EXPECT_EQ(Plan(text).ports.size(), 1u) << "without the option only named ports are played";
  EXPECT_FALSE(NameUnnamedPorts("{", &named).ok());
}

TEST(VirtualRigFrames, CutsWhatArrivesIntoFrames) {
  const Bytes relay = logic::ModbusRelayFrame(1, 2, true).bytes;
  const Bytes led = logic::LEDDisplayFrame(3, 99);
  const Bytes a0 = logic::A0RelayFrame(0, true).bytes;
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;
    std::vector<Bytes> frames;  // taken out by Push
    std::vector<Bytes> flushed;  // taken out once the line is quiet
  };
  const Case cases[] = {
      {"one frame", {relay}, {relay}, {}},
      {"three in one read", {Join({relay, a0, led})}, {relay, a0, led}, {}},
      {"a frame in three pieces", {Bytes(led.begin(), led.begin() + 2), Bytes(led.begin() + 2, led.begin() + 8), Bytes(led.begin() + 8, led.end())}, {led}, {}},
      {"raw text is one piece", {Bytes{'h', 'e', 'l', 'l', 'o'}}, {Bytes{'h', 'e', 'l', 'l', 'o'}}, {}},
      {"a cut-off frame waits for the quiet", {Bytes(relay.begin(), relay.begin() + 5)}, {}, {Bytes(relay.begin(), relay.begin() + 5)}},
      {"a bad CRC takes the rest with it", {Join({Bytes{1, 6, 0, 0, 0, 1, 0, 0}, relay})}, {Join({Bytes{1, 6, 0, 0, 0, 1, 0, 0}, relay})}, {}},
  };
  for (const auto& c : cases) {
    ModbusSplitter splitter;
    std::vector<Bytes> out, flushed;
    for (const auto& chunk : c.chunks) splitter.Push(chunk, out);
    EXPECT_EQ(out, c.frames) << c.what;
    splitter.Flush(flushed);
    EXPECT_EQ(flushed, c.flushed) << c.what;
  }
}

TEST(VirtualRigFrames, NamesAFrameByTheDeviceAtItsAddress) {
  PortPlan port;
  port.relay_boards[1] = {0, 1};
  port.regulators = {5};
  port.register_devices = {6};
  port.displays = {2};
  struct Case {
    Bytes frame;
    Decoded::Kind kind;
    std::string meaning;
  };
  const Case cases[] = {
      {logic::ModbusRelayFrame(1, 1, true).bytes, Decoded::kRelay, "relay board 1: relay 2 on"},
      {logic::VoltageFrame(5, 1).bytes, Decoded::kRegulator, "regulator 5: level 1"},
      {logic::ModbusRelayFrame(3, 0, false).bytes, Decoded::kRelay, "relay board 3 (not configured): relay 1 off"},
      {logic::ModbusRegisterFrame(6, "0001", "0001").bytes, Decoded::kRegisterWrite, "device 6: register 1 = 1"},
      {logic::VoltageFrame(8, 60).bytes, Decoded::kRegisterWrite, "device 8: register 1 = 60"},
      {logic::AllChannelWriteFrame(1, {1, 0, 0, 0, 0, 0, 0, 1}).bytes, Decoded::kAllChannels, "relay board 1: all channels 1,0,0,0,0,0,0,1"},
      {logic::AllChannelOffFrame(1).bytes, Decoded::kAllOff, "relay board 1: all off"},
      {logic::LEDDisplayFrame(2, 25), Decoded::kDisplay, "display 2: 25"},
      {logic::A0RelayFrame(2, false).bytes, Decoded::kA0Relay, "A0 relay 3 off"},
      {logic::RegisterPollFrame(4), Decoded::kPoll, "poll of input module 4"},
      {Bytes{0xA0, 1, 1, 0}, Decoded::kRaw, "raw 4 byte(s)"},
  };
  for (const auto& c : cases) {
    const Decoded d = DecodeFrame(c.frame, port);
    EXPECT_EQ(d.kind, c.kind) << c.meaning;
    EXPECT_EQ(d.meaning, c.meaning);
  }
}

TEST(VirtualRigDevices, LampsKeepTheirTimingAndHeldPiecesAndPressedInputsGoOnTime) {
  RigPlan plan = Plan(R"({"SerialSettings": [
      {"SerialPortNumber": "L", "KeyBoardLinkages": [{"Key": "k", "RelayModels": [{"RelayType": 1, "RelayNumber": 0}]}]},
      {"SerialPortNumber": "S", "ListeningType": 6, "SlotMachineSignals": [{"ModbusSubNo": 3}]}],
    "FeedbackSignalCounts": [{"ModbusSubNo": 3, "InputNumber": 1, "FeedbackLevelType": 1, "Key": "won"}]})");
  const SteadyTime t0{};
  Rig rig(plan, {}, t0);
  Effects fx;
  rig.Receive(0, logic::ModbusRelayFrame(1, 0, true).bytes, t0 + 1000ms, &fx);
  rig.Receive(0, logic::ModbusRelayFrame(1, 0, true).bytes, t0 + 1100ms, &fx);  // still on: no switch
  rig.Receive(0, logic::ModbusRelayFrame(1, 0, false).bytes, t0 + 1250ms, &fx);
  const json::object later = rig.State(t0 + 2s);
  const auto& lamp = Device(later, 0, "relay:1").at("channels").as_array()[0];
  EXPECT_EQ(lamp.at("on"), false);
  EXPECT_EQ(lamp.at("last_on_ms"), 250);
  EXPECT_EQ(lamp.at("since_ms"), 1250);
  EXPECT_EQ(lamp.at("switches"), 2);
  EXPECT_EQ(fx.frame_log.size(), 3u);
  EXPECT_EQ(fx.frame_log[2], "0\t1250\t" + pubcode::BytesToHex(logic::ModbusRelayFrame(1, 0, false).bytes));

  // Part of a frame is held until the line has been quiet for kQuietGap.
  fx = {};
  const Bytes relay = logic::ModbusRelayFrame(1, 0, true).bytes;
  rig.Receive(0, Bytes(relay.begin(), relay.begin() + 3), t0 + 3s, &fx);
  EXPECT_EQ(rig.NextDue(), t0 + 3s + kQuietGap);
  rig.Tick(t0 + 3s + kQuietGap - 1ms, &fx);
  EXPECT_TRUE(fx.frame_log.empty());
  rig.Tick(t0 + 3s + kQuietGap, &fx);
  ASSERT_EQ(fx.frame_log.size(), 1u);
  EXPECT_EQ(fx.frame_log[0], "0\t3040\t010600");
  EXPECT_FALSE(rig.NextDue());

  // The prize: the input reported active at once, released kPressTime later.
  fx = {};
  rig.Command("prize", t0 + 5s, &fx);
  ASSERT_EQ(fx.writes.size(), 1u);
  EXPECT_EQ(fx.writes[0].port, 1);
  EXPECT_EQ(fx.writes[0].bytes, logic::ShortReplyFrame(3, 1 << 1));
  const json::object pressed = rig.State(t0 + 5s);
  EXPECT_EQ(Device(pressed, 1, "inputs:3").at("states").as_array()[1], 1);
  EXPECT_EQ(rig.NextDue(), t0 + 5s + kPressTime);
  fx = {};
  rig.Tick(t0 + 5s + kPressTime - 1ms, &fx);
  EXPECT_TRUE(fx.writes.empty());
  rig.Tick(t0 + 5s + kPressTime, &fx);
  ASSERT_EQ(fx.writes.size(), 1u);
  EXPECT_EQ(fx.writes[0].bytes, logic::ShortReplyFrame(3, 0));
  const json::object released = rig.State(t0 + 6s);
  EXPECT_EQ(Device(released, 1, "inputs:3").at("states").as_array()[1], 0);
  // Every change went out as an event, numbered without a gap.
  std::int64_t last = 0;
  for (const auto& e : fx.events) {
    const std::int64_t seq = json::parse(e).at("seq").as_int64();
    if (last) {
      EXPECT_EQ(seq, last + 1);
    }
    last = seq;
  }
}
