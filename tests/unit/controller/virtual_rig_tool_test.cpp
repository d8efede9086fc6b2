// The virtual rig as the controller meets it: frames written to its ports become the state of the
// device the configuration puts at their address (the same bytes mean a relay on one address and
// a regulator level on another), every frame is logged, the configuration is copied with its
// ports pointed at the rig and never touched, and the buttons send what the real inputs send.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "controller/PubCode/ModbusCRC.h"
#include "controller/logic/pinball_protocol.h"
#include "controller/logic/relay_frames.h"
#include "controller/logic/serial_input_frames.h"
#include "controller/logic/serial_led.h"
#include "controller/platform/serial_port.h"
#include "tests/support/virtual_rig_process.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace std::chrono_literals;
using serial_test::Bytes;
using testsupport::VirtualRigProcess;
namespace json = boost::json;

namespace {

// Port n of the rig follows the order the names first appear: the SerialSettings entries, then
// the pinball machine, then the monitor port.
constexpr int kLights = 0, kLeds = 1, kSensors = 2, kPolled = 3, kPinball = 4, kMonitor = 5;

const char* kConfig = R"({
  "MonitorSerialPortNumber": "MON",
  "SerialSettings": [
    {"SerialDesc": "lights", "SerialPortNumber": "LIGHTS", "SerialType": 1, "KeyBoardLinkages": [
      {"Key": "rose", "MonitorCode": "1a",
       "RelayModels": [{"RelayType": 1, "ModbusSubNo": 2, "RelayNumber": 0}, {"RelayType": 0, "RelayNumber": 1}],
       "VoltageRegulations": [{"DeviceNo": 5, "VoltageValue": 40}]}]},
    {"SerialDesc": "numbers", "SerialPortNumber": "LEDS", "SerialType": 4},
    {"SerialDesc": "sensors", "serialportnumber": "SENSORS", "ListeningType": 6, "SlotMachineSignals": [{"ModbusSubNo": 3}]},
    {"SerialDesc": "polled", "SerialPortNumber": "POLLED", "ListeningType": 4, "SlotMachineSignals": [{"ModbusSubNo": 4}]},
    {"SerialDesc": "spare", "SerialPortNumber": ""}],
  "FeedbackSignalCounts": [{"ModbusSubNo": 3, "InputNumber": 2, "FeedbackLevelType": 1, "Key": "prize"}],
  "PinBallSetting": {"PinBallPort": "PINBALL", "ManufacturerType": 0, "CountdownTime": 30},
  "Extra": {"kept": [1, 2.5, "LIGHTS"]}
})";

std::shared_ptr<platform::SerialPort> Open(const std::string& link) {
  std::shared_ptr<platform::SerialPort> port;
  (void)platform::OpenSerialPort(link, 9600, 8, port);
  return port;
}

// Everything that arrives within `window`.
Bytes ReadFor(platform::SerialPort& port, std::chrono::milliseconds window) {
  Bytes all;
  const auto end = std::chrono::steady_clock::now() + window;
  for (auto left = window; left > 0ms;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())) {
    std::vector<std::uint8_t> chunk;
    if (!port.Read(500, left, chunk).ok()) break;
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  return all;
}

// Reads until `want` has arrived (or 3 s passed); what arrived.
Bytes ReadUntil(platform::SerialPort& port, const Bytes& want) {
  Bytes all;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (all.size() < want.size() && std::chrono::steady_clock::now() < end) {
    std::vector<std::uint8_t> chunk;
    if (!port.Read(500, 100ms, chunk).ok()) break;
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  return all;
}

class VirtualRigTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = serial_test::TempDir();
    config_ = dir_ + "/source.json";
    testsupport::WriteFile(config_, kConfig);
    rig_ = std::make_unique<VirtualRigProcess>(config_, dir_ + "/rig", std::vector<std::string>{"--log", dir_ + "/frames.log"});
    ASSERT_TRUE(rig_->WaitReady()) << rig_->Stdout();
  }
  void TearDown() override {
    rig_->Stop();
    EXPECT_EQ(rig_->Stderr(), "");
    rig_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_, config_;
  std::unique_ptr<VirtualRigProcess> rig_;
};

struct FrameCase {
  const char* what;
  int port;
  Bytes frame;
  const char* device;  // id in the state
  const char* field;   // "value", or "chN" for channel N's lamp
  std::int64_t expected;
};

std::optional<std::int64_t> Field(const json::object& device, const std::string& field) {
  if (field == "value") return device.at("value").is_int64() ? std::optional(device.at("value").as_int64()) : std::nullopt;
  const int ch = std::stoi(field.substr(2));
  for (const auto& lamp : device.at("channels").as_array()) {
    if (lamp.at("ch").as_int64() == ch) return lamp.at("on").as_bool() ? 1 : 0;
  }
  return std::nullopt;
}

}  // namespace

TEST_F(VirtualRigTool, DecodesEveryFrameByTheDeviceAtItsAddress) {
  using namespace logic;
  const FrameCase cases[] = {
      {"relay on", kLights, ModbusRelayFrame(2, 0, true).bytes, "relay:2", "ch0", 1},
      {"relay 2 on: 02 06 00 01 00 01", kLights, ModbusRelayFrame(2, 1, true).bytes, "relay:2", "ch1", 1},
      {"the same bytes to a regulator: level 1", kLights, VoltageFrame(5, 1).bytes, "regulator:5", "value", 1},
      {"regulator level", kLights, VoltageFrame(5, 73).bytes, "regulator:5", "value", 73},
      {"all channels: 1,0,1", kLights, AllChannelWriteFrame(2, {1, 0, 1, 0, 0, 0, 0, 0}).bytes, "relay:2", "ch1", 0},
      {"all channels: channel 3 on", kLights, AllChannelWriteFrame(2, {1, 0, 1, 0, 0, 0, 0, 0}).bytes, "relay:2", "ch2", 1},
      {"all off", kLights, AllChannelOffFrame(2).bytes, "relay:2", "ch0", 0},
      {"A0 relay on", kLights, A0RelayFrame(1, true).bytes, "a0", "ch1", 1},
      {"A0 relay off", kLights, A0RelayFrame(1, false).bytes, "a0", "ch1", 0},
      {"LED display number", kLeds, LEDDisplayFrame(2, 25), "display:2", "value", 25},
      {"LED display 0 is display 1", kLeds, LEDDisplayFrame(0, 4000000000), "display:1", "value", 4000000000},
  };
  std::shared_ptr<platform::SerialPort> ports[2] = {Open(rig_->Port(kLights)), Open(rig_->Port(kLeds))};
  ASSERT_TRUE(ports[0] && ports[1]);
  std::string expected_log;
  for (const auto& c : cases) {
    ASSERT_TRUE(ports[c.port]->Write(c.frame).ok()) << c.what;
    expected_log += std::to_string(c.port) + "\t" + pubcode::BytesToHex(c.frame) + "\n";
    auto state = rig_->WaitState([&](const json::value& s) {
      const json::object* d = VirtualRigProcess::Device(s, c.port, c.device);
      return d && Field(*d, c.field) == c.expected;
    });
    EXPECT_TRUE(state) << c.what << ": " << json::serialize(rig_->State());
  }
  // Two frames in one write, and a frame in two writes, are each one frame.
  Bytes two = ModbusRelayFrame(2, 3, true).bytes;
  const Bytes second = ModbusRelayFrame(2, 4, true).bytes;
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(ports[0]->Write(two).ok());
  const Bytes display = LEDDisplayFrame(3, 7);
  ASSERT_TRUE(ports[1]->Write(Bytes(display.begin(), display.begin() + 5)).ok());
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ports[1]->Write(Bytes(display.begin() + 5, display.end())).ok());
  EXPECT_TRUE(rig_->WaitState([&](const json::value& s) {
    const json::object* board = VirtualRigProcess::Device(s, kLights, "relay:2");
    const json::object* led = VirtualRigProcess::Device(s, kLeds, "display:3");
    return board && led && Field(*board, "ch3") == 1 && Field(*board, "ch4") == 1 && Field(*led, "value") == 7;
  })) << json::serialize(rig_->State());

  // The --log file: port, arrival time, hex; one line per frame received, in order per port.
  std::string log = testsupport::ReadFile(dir_ + "/frames.log"), masked;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t tab1 = log.find('\t', at), tab2 = log.find('\t', tab1 + 1), end = log.find('\n', at);
    ASSERT_TRUE(tab1 < end && tab2 < end) << log;
    masked += log.substr(at, tab1 - at + 1) + log.substr(tab2 + 1, end - tab2);
    at = end + 1;
  }
  expected_log += "0\t" + pubcode::BytesToHex(ModbusRelayFrame(2, 3, true).bytes) + "\n0\t" +
                  pubcode::BytesToHex(second) + "\n1\t" + pubcode::BytesToHex(display) + "\n";
  EXPECT_EQ(masked, expected_log);
  // The lamp's timing: relay 1 of board 2 went on, stayed on through both all-channel writes, and
  // went off with the all-off: two switches, and it knows how long it was on.
  const json::value now = rig_->State();
  const json::object* board = VirtualRigProcess::Device(now, kLights, "relay:2");
  ASSERT_TRUE(board);
  const auto& lamp = board->at("channels").as_array()[0].as_object();
  EXPECT_GE(lamp.at("last_on_ms").as_int64(), 0);
  EXPECT_EQ(lamp.at("switches").as_int64(), 2);
}

TEST_F(VirtualRigTool, CopiesTheConfigurationWithItsPortsPointedAtTheRigAndRemovesItsLinksOnStop) {
  const std::string before = testsupport::ReadFile(config_);
  json::value copy = json::parse(testsupport::ReadFile(dir_ + "/rig/liveData.json"));
  json::value source = json::parse(before);
  const std::string ports = std::filesystem::absolute(dir_ + "/rig/ports").string();
  auto& entries = source.at("SerialSettings").as_array();
  entries[0].as_object()["SerialPortNumber"] = ports + "/0";
  entries[1].as_object()["SerialPortNumber"] = ports + "/1";
  entries[2].as_object()["serialportnumber"] = ports + "/2";
  entries[3].as_object()["SerialPortNumber"] = ports + "/3";
  source.at("PinBallSetting").as_object()["PinBallPort"] = ports + "/4";
  source.as_object()["MonitorSerialPortNumber"] = ports + "/5";
  EXPECT_EQ(copy, source) << "only the port names change, the empty one stays empty, an equal text elsewhere stays";
  for (int n = 0; n <= kMonitor; ++n) {
    EXPECT_EQ(std::filesystem::read_symlink(rig_->Port(n)).string().rfind("/dev/pts/", 0), 0u) << n;
  }
  EXPECT_FALSE(std::filesystem::exists(rig_->Port(kMonitor + 1)));
  EXPECT_TRUE(rig_->Stop()) << "the rig ends cleanly on SIGTERM";
  for (int n = 0; n <= kMonitor; ++n) EXPECT_FALSE(std::filesystem::is_symlink(rig_->Port(n))) << n;
  EXPECT_EQ(testsupport::ReadFile(config_), before);
}

TEST_F(VirtualRigTool, ButtonsAndPollsSendWhatTheRealInputsSend) {
  auto sensors = Open(rig_->Port(kSensors)), polled = Open(rig_->Port(kPolled));
  auto pinball = Open(rig_->Port(kPinball)), monitor = Open(rig_->Port(kMonitor));
  ASSERT_TRUE(sensors && polled && pinball && monitor);

  // The prize sensor: a reported state with its input active, then released.
  EXPECT_NE(rig_->Command("prize"), "");
  const Bytes pressed = logic::ShortReplyFrame(3, 1 << 2), released = logic::ShortReplyFrame(3, 0);
  Bytes both = pressed;
  both.insert(both.end(), released.begin(), released.end());
  EXPECT_EQ(serial_test::Hex(ReadUntil(*sensors, both)), serial_test::Hex(both));

  // A polled module answers from the inputs the buttons set.
  rig_->Command("input 3 4 1 on");
  ASSERT_TRUE(polled->Write(logic::RegisterPollFrame(4)).ok());
  const Bytes reply = logic::RegisterReplyFrame(4, {0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(serial_test::Hex(ReadUntil(*polled, reply)), serial_test::Hex(reply));
  ASSERT_TRUE(polled->Write(logic::RegisterPollFrame(9)).ok());
  EXPECT_TRUE(ReadFor(*polled, 200ms).empty()) << "no module 9 on that port";

  // The monitor port sends one byte.
  rig_->Command("monitor 1a");
  EXPECT_EQ(serial_test::Hex(ReadUntil(*monitor, {0x1a})), "1a");
  EXPECT_NE(rig_->Command("monitor zz").find("two hex digits"), std::string::npos);

  // The pinball machine acknowledges a feed and reports a round on command; the view counts it.
  ASSERT_TRUE(pinball->Write(pinball::FeedFrame(0x11, 1)).ok());
  const Bytes ack = pinball::MachineAckFrame(pinball::kFeed);
  EXPECT_EQ(serial_test::Hex(ReadUntil(*pinball, ack)), serial_test::Hex(ack));
  rig_->Command("pinball win");
  const Bytes result = pinball::ResultReportFrame(1, true);
  EXPECT_EQ(serial_test::Hex(ReadUntil(*pinball, result)), serial_test::Hex(result));
  auto state = rig_->WaitState([](const json::value& s) {
    const json::object* m = VirtualRigProcess::Device(s, kPinball, "pinball");
    return m && m->at("balls").as_int64() == 1 && m->at("results").as_int64() == 1 && m->at("round").as_int64() == 2;
  });
  EXPECT_TRUE(state) << json::serialize(rig_->State());
  EXPECT_NE(rig_->Command("frobnicate").find("commands:"), std::string::npos);
}

TEST_F(VirtualRigTool, NoiseOnEveryPortNeitherEndsNorStallsIt) {
  std::vector<std::shared_ptr<platform::SerialPort>> ports;
  for (int n = 0; n <= kMonitor; ++n) ports.push_back(Open(rig_->Port(n)));
  // Pseudo-random bytes, with the heads the splitters look for (A0, 8A, function 10 with a long
  // count, braces) salted in so unfinished frames are held and dropped too.
  std::uint32_t x = 12345;
  for (int round = 0; round < 64; ++round) {
    for (auto& port : ports) {
      Bytes noise(512);
      for (auto& b : noise) {
        x = x * 1664525 + 1013904223;
        const std::uint8_t salt[] = {0xA0, 0x8A, 0x10, 0xFF, '{', '"'};
        b = (x >> 28) < 3 ? salt[(x >> 8) % sizeof salt] : static_cast<std::uint8_t>(x >> 16);
      }
      ASSERT_TRUE(port->Write(noise).ok());
    }
  }
  EXPECT_NE(rig_->Command(std::string(100000, 'x')).find("commands:"), std::string::npos);
  EXPECT_NE(rig_->Command("input 99 1 1 on").find("PORT ADDR INPUT"), std::string::npos);
  std::this_thread::sleep_for(200ms);  // the line goes quiet: whatever is held is dropped
  for (auto& port : ports) ReadFor(*port, 50ms);
  ASSERT_TRUE(ports[kLights]->Write(logic::ModbusRelayFrame(2, 7, true).bytes).ok());
  ASSERT_TRUE(ports[kLeds]->Write(logic::LEDDisplayFrame(1, 42)).ok());
  EXPECT_TRUE(rig_->WaitState([&](const json::value& s) {
    const json::object* board = VirtualRigProcess::Device(s, kLights, "relay:2");
    const json::object* led = VirtualRigProcess::Device(s, kLeds, "display:1");
    return board && led && Field(*board, "ch7") == 1 && Field(*led, "value") == 42;
  })) << json::serialize(rig_->State());
  std::this_thread::sleep_for(150ms);  // the pinball line's own quiet gap
  ASSERT_TRUE(ports[kPinball]->Write(pinball::FeedFrame(3, 1)).ok());
  const Bytes ack = pinball::MachineAckFrame(pinball::kFeed);
  EXPECT_EQ(serial_test::Hex(ReadUntil(*ports[kPinball], ack)), serial_test::Hex(ack));
  EXPECT_TRUE(rig_->Stop());
}
