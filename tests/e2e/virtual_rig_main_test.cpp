// A rehearsal through the real controller: the virtual rig plays the relay board of a KO rig, the
// controller runs on the rig's copy of the configuration, and a gift from the simulated live room
// switches the relay, which the rig shows on /state lit and then dark with its on-time, counts it
// on the LED display, and shows the overlay message the relay action sent beside it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "controller/PubCode/ModbusCRC.h"
#include "controller/logic/relay_frames.h"
#include "tests/support/live_room.h"
#include "tests/support/process.h"
#include "tests/support/virtual_rig_process.h"

using namespace std::chrono_literals;
using testsupport::VirtualRigProcess;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::int64_t kOnMs = 400;

std::string Config(const std::string& room) {
  return R"({"WebSoketType":0,"DeviceType":2,"WebSoketPath":")" + room + R"(",
    "SerialSettings":[{"SerialDesc":"relays","SerialPortNumber":"COM3","BaudRate":9600,"DataBit":8,"SerialType":0,
      "KeyBoardLinkages":[{"Key":"玫瑰灯","RelayModels":[{"RelayType":1,"RelayNumber":0,"ModbusSubNo":1,"TimeType":1,
        "Duration":)" + std::to_string(kOnMs) + R"(,"CloseDuration":100,"WebSoketData":{"DataTag":"rose"},
        "LEDDisplay":{"LEDDisplayType":1,"SerialIndex":1,"ModbusNo":2}}]}]},
      {"SerialDesc":"numbers","SerialPortNumber":"COM4","BaudRate":9600,"DataBit":8,"SerialType":5}],
    "WebSoketLiveDatas":[{"Path":"","Platform":"Douyin","MsgType":7,"KOGame":{"RegistrationMsgs":[
      {"Type":"6","Key":"玫瑰","ExcKey":{"ExcKey":"","ExcKeys":["玫瑰灯"],"Score":10}}]}}]})";
}

}  // namespace

TEST(VirtualRigMain, AGiftLightsTheRelayForItsTimeCountsOnTheDisplayAndShowsTheOverlayMessage) {
  const std::string taken = testsupport::ControllerPortsTaken();
  ASSERT_TRUE(taken.empty()) << taken;
  const fs::path dir = testsupport::FreshDir("rig_main");
  testsupport::LiveRoom room(dir, "3000 {\"Platform\":\"Douyin\",\"Type\":6,\"Data\":{\"GiftName\":\"玫瑰\",\"GiftCount\":1,"
                                  "\"RepeatEnd\":0,\"User\":{\"Id\":\"u1\",\"NickName\":\"小安\"}}}\n");
  ASSERT_TRUE(room.started());
  testsupport::WriteFile(dir / "show.json", Config(room.Url()));
  VirtualRigProcess rig((dir / "show.json").string(), (dir / "rig").string(), {}, "ws://127.0.0.1:7777/");
  ASSERT_TRUE(rig.WaitReady()) << rig.Stdout();
  // The controller runs where the rig wrote its copy of the configuration.
  auto main = testsupport::StartControllerWithSpeechStandIn(dir / "rig", testsupport::ReadFile(dir / "rig" / "liveData.json"));

  // Lit while the relay action holds it on ...
  auto lit = rig.WaitState([](const json::value& s) {
    const json::object* board = VirtualRigProcess::Device(s, 0, "relay:1");
    return board && board->at("channels").as_array()[0].at("on").as_bool();
  }, 15s);
  ASSERT_TRUE(lit) << rig.Stdout() << main->Stderr();
  // ... then dark, having been on for the configured time (at least most of it: the on frame may
  // wait for the port's pacing, the off frame follows the wait).
  auto dark = rig.WaitState([](const json::value& s) {
    const json::object* board = VirtualRigProcess::Device(s, 0, "relay:1");
    const auto& lamp = board->at("channels").as_array()[0];
    return !lamp.at("on").as_bool() && lamp.at("switches").as_int64() == 2;
  }, 5s);
  ASSERT_TRUE(dark) << rig.Stdout();
  const json::object* board = VirtualRigProcess::Device(*dark, 0, "relay:1");
  EXPECT_GE(board->at("channels").as_array()[0].at("last_on_ms").as_int64(), kOnMs - 100);

  // The decoded frames and the overlay message the relay action sent, side by side.
  const std::string on = pubcode::BytesToHex(logic::ModbusRelayFrame(1, 0, true).bytes);
  const std::string off = pubcode::BytesToHex(logic::ModbusRelayFrame(1, 0, false).bytes);
  EXPECT_NE(rig.Stdout().find(on + " relay board 1: relay 1 on"), std::string::npos) << rig.Stdout();
  EXPECT_NE(rig.Stdout().find(off + " relay board 1: relay 1 off"), std::string::npos) << rig.Stdout();
  // The relay action shows its repetition on display 2 of the second port, then 0.
  auto counted = rig.WaitState([](const json::value& s) {
    const json::object* led = VirtualRigProcess::Device(s, 1, "display:2");
    return led && led->at("frames").as_int64() == 2 && led->at("value") == 0;
  }, 5s);
  EXPECT_TRUE(counted) << json::serialize(rig.State());
  EXPECT_NE(rig.Stdout().find(" display 2: 1\n"), std::string::npos) << rig.Stdout();
  auto shown = rig.WaitState([](const json::value& s) {
    const auto& overlay = s.at("overlay");
    if (!overlay.at("up").as_bool()) return false;
    for (const auto& m : overlay.at("messages").as_array()) {
      if (m.at("text").as_string().find("\"DataTag\":\"rose\"") != json::string::npos) return true;
    }
    return false;
  }, 10s);
  EXPECT_TRUE(shown) << json::serialize(rig.State().at("overlay"));
  EXPECT_TRUE(rig.Stop());
  EXPECT_EQ(rig.Stderr(), "");
  main->Kill();
  EXPECT_EQ(main->Stderr().find("Sanitizer"), std::string::npos) << main->Stderr();
  fs::remove_all(dir);
}
