// The points game through the real controller, driven by MQTT messages published to a real
// mosquitto: a like makes the first viewer the current player, gifts jump the queue, each play
// switches the ball relay on a pty port, and a player's last play hands over to the next, with
// the overlay sequences and the spoken texts in order. Bad payloads (not JSON, wrong types, absurd
// and negative counts, unknown types) change nothing. A local overlay's search is answered with
// MsgType 101; a foreign page's command changes no score.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "controller/PubCode/ModbusCRC.h"
#include "controller/logic/leaderboard.h"
#include "tests/support/live_room.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

const testsupport::MqttAccount kRig{"rig1", "rig-secret"};
const testsupport::MqttAccount kFrontEnd{"front", "front-secret"};

std::string Message(const std::string& type, const std::string& key, const std::string& oid, const std::string& nick,
                    const std::string& relays = "") {
  return R"({"qos":1,"type":")" + type + R"(","key":")" + key + R"(","Nickname":")" + nick +
         R"(","Avatar":"https://example.invalid/a_100x100.jpg","oid":")" + oid + R"(","RelayModels":[)" + relays + "]}";
}

// The texts the stand-in synthesiser was given, in the order they were spoken, but for the
// looped announcement (empty in these configurations, spoken at start).
std::vector<std::string> SpokenInOrder(const fs::path& dir) {
  std::vector<fs::path> runs;
  if (fs::exists(dir / "speech"))
    for (const auto& run : fs::directory_iterator(dir / "speech")) runs.push_back(run.path());
  std::sort(runs.begin(), runs.end());
  std::vector<std::string> texts;
  for (const auto& run : runs) {
    std::string text = testsupport::ReadFile(run / "stdin");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty()) texts.push_back(text);
  }
  return texts;
}

// True once the stand-in synthesiser has run and finished every utterance begun so far.
bool AnnouncementSpoken(const fs::path& dir) {
  if (!fs::exists(dir / "speech")) return false;
  bool any = false;
  for (const auto& run : fs::directory_iterator(dir / "speech")) {
    if (!fs::exists(run.path() / "done")) return false;
    any = true;
  }
  return any;
}

class MqttGamesMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_mqtt_games");
    ::setenv("ESPEAK_STANDIN_MARK_DONE", "1", 1);  // AnnouncementSpoken reads the marks
    broker_ = std::make_unique<testsupport::Mosquitto>(
        std::vector<testsupport::MqttAccount>{kRig, kFrontEnd},
        std::vector<testsupport::MqttGrant>{{kRig.user, "read", kRig.user}, {kFrontEnd.user, "write", kRig.user}});
    ASSERT_TRUE(broker_->Running()) << broker_->Log();
  }
  void TearDown() override {
    if (main_) {
      EXPECT_EQ(main_->Stderr().find("Sanitizer"), std::string::npos) << main_->Stderr();
    }
    main_.reset();
    broker_.reset();
    ::unsetenv("ESPEAK_STANDIN_MARK_DONE");
    std::error_code ignored;  // a stand-in still ending may write its mark meanwhile
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  std::unique_ptr<testsupport::Mosquitto> broker_;
  std::unique_ptr<ChildProcess> main_;
};

// The MsgTypes of the points-game envelopes an overlay received, in order, as "4:u1" for a new
// current player, "1:[u2,u1]" for a queue, "6" for a play, "5:<plays left>".
std::string Describe(const std::string& text) {
  auto v = boost::json::parse(text);
  if (!v.is_object() || !v.as_object().contains("MsgType")) return "?";
  const auto type = v.at("MsgType").as_int64();
  const auto& datas = v.at("Datas");
  std::string out = std::to_string(type);
  if (type == 4) out += ":" + std::string(datas.at("Oid").as_string());
  if (type == 5) out += ":" + std::to_string(datas.at("ExcKey").at("ExcKeyMaxCount").as_int64());
  if (type == 1) {
    out += ":[";
    for (const auto& e : datas.as_array()) out += std::string(e.at("Oid").as_string()) + ",";
    out += "]";
  }
  return out;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(MqttGamesMain, PointsGamePlaysSwitchTheBallRelayAndHandOverToTheNextPlayer) {
  {
    logic::LeaderboardDB db;
    ASSERT_TRUE(db.Open((dir_ / "leaderboard.db").string()).ok());
    model::UserInfo an, bai;
    an.Name = "小安";
    an.Score = 10;
    bai.Name = "小白";
    bai.Score = 5;
    ASSERT_TRUE(db.BatchUpsertUsers({{"u1", an}, {"u2", bai}}).ok());
  }
  serial_test::FakeSerialDevice relays((dir_ / "relays").string());
  main_ = testsupport::StartControllerWithSpeechStandIn(dir_, R"({
    "SerialSettings":[{"SerialPortNumber":")" + relays.link() + R"(","BaudRate":9600,"SerialType":1,
      "KeyBoardLinkages":[{"Key":"BALL","ExecutionMethod":0,"RelayModels":[
        {"RelayDesc":"ball","ModbusSubNo":1,"RelayType":1,"TimeType":1,"RelayNumber":0,
         "Duration":10,"CloseDuration":10,"Frequency":1}]}]}],
    "MQTT":{"UserName":"rig1","UserPwd":"rig-secret","Host":"127.0.0.1","Port":)" +
      std::to_string(broker_->port()) + R"(,"MsgType":2,
      "PointsGame":{"RegistrationMsgs":[
          {"Type":"like","Key":"","ExcKey":{"ExcKey":"BALL","Score":5,"ExcKeyMaxCount":1}},
          {"Type":"gift","Key":"火箭","IsJumping":1,"ExcKey":{"ExcKey":"BALL","Score":5,"ExcKeyMaxCount":1}}],
        "ControlMsgs":[{"Type":"comment","Key":"发射"}]}}})");
  ASSERT_TRUE(main_->WaitForStdout("已订阅主题: rig1", 10s)) << main_->Stdout() << main_->Stderr() << broker_->Log();
  ASSERT_TRUE(testsupport::WaitForPort(testsupport::kOverlayPort)) << main_->Stderr();
  overlay_test::OverlayClient overlay("127.0.0.1", testsupport::kOverlayPort);
  ASSERT_TRUE(main_->WaitForStdout("1\n", 5s));
  // The looped announcement is spoken at start, and the synthesiser drops what comes while it
  // speaks: the game's first sentences must not meet it.
  ASSERT_TRUE(overlay_test::WaitUntil([&] { return AnnouncementSpoken(dir_); }, 10s));

  // Each message is handled in a task of its own; the next is published once the game has
  // finished with the last (it logs the current player at the end), so the order is the test's.
  testsupport::MqttPublisher front(broker_->port(), kFrontEnd);
  std::size_t sent = 0;
  auto send = [&](const std::string& payload) {
    ASSERT_TRUE(front.Publish(kRig.user, payload));
    ++sent;
    ASSERT_TRUE(overlay_test::WaitUntil([&] { return Count(main_->Stderr(), "CurUser {") >= sent; }, 5s))
        << payload << "\n" << main_->Stderr();
  };
  send("not json");
  send(R"({"type":7,"oid":["x"],"RelayModels":"many"})");
  send(Message("like", "", "u1", "小安"));
  send(Message("dance", "火箭", "u3", "小黑", R"({"Frequency":5})"));
  send(Message("gift", "火箭", "u2", "小白", R"({"Frequency":-7})"));
  send(Message("comment", "发射", "u2", "小白"));  // not the current player: no play
  send(Message("gift", "火箭", "u3", "小黑", R"({"Frequency":9223372036854775807})"));
  send(Message("comment", "发射", "u1", "小安"));
  send(Message("comment", "发射", "u2", "小白"));

  const std::string relayOn = std::string("010600000001") + pubcode::ModbusCRC("010600000001"),
                    relayOff = std::string("010600000000") + pubcode::ModbusCRC("010600000000");
  auto arrived = [&] {
    std::string hex;
    for (const auto& chunk : relays.WaitChunks(1000000, 0ms)) hex += pubcode::BytesToHex(chunk.bytes);
    return hex;
  };
  EXPECT_TRUE(overlay_test::WaitUntil([&] { return arrived() == relayOn + relayOff + relayOn + relayOff; }, 15s))
      << "one switch of the ball relay per play: " << arrived() << main_->Stderr();

  std::vector<std::string> seen;
  for (auto m = overlay.Next(5s); m; m = overlay.Next(1500ms)) seen.push_back(Describe(m->text));
  const std::vector<std::string> expected = {
      "1:[u1,]", "4:u1",                     // the like joins; u1 is called
      "1:[u2,u1,]",                          // the gift jumps ahead of the like
      "1:[u2,u3,u1,]",                       // so does the next, behind the earlier gift
      "6", "4:u2", "5:1", "1:[u2,u3,]",      // u1's only play; u2 takes over
      "6", "4:u3", "5:1", "1:[u3,]"};        // and so on
  // Every event arrives, in order; a queue list may be skipped when a later list superseded it
  // before its turn (the overlays take five messages a second), but the last one always arrives.
  auto events = [](const std::vector<std::string>& all) {
    std::vector<std::string> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [](const std::string& m) { return m.rfind("1:", 0) != 0; });
    return out;
  };
  EXPECT_EQ(events(seen), events(expected)) << testing::PrintToString(seen);
  std::size_t next = 0;  // the seen lists must be expected lists, in the expected order
  for (const auto& m : seen) {
    if (m.rfind("1:", 0) != 0) continue;
    while (next < expected.size() && expected[next] != m) ++next;
    EXPECT_LT(next, expected.size()) << m << " out of order in " << testing::PrintToString(seen);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), expected.back()) << testing::PrintToString(seen);

  const std::string noPlays =
      "没有可玩次数了,可以继续点赞排队参加，或者人气票，加油鸭等等 可以插队,并且进球会获得更多积分。";
  const std::vector<std::string> expectedSpeech = {
      "小安，获得点赞随机赠送一局", "请玩家小安发送叭叭叭或者小心心参与游戏,进球可获得5积分",
      "玩家小白投币成功,优先加入游戏,进球可获得更高积分", "玩家小黑投币成功,优先加入游戏,进球可获得更高积分",
      "小安" + noPlays, "请下一位玩家小白发送叭叭叭或者小心心参与游戏,进球可获得5积分",
      "小白" + noPlays, "请下一位玩家小黑发送叭叭叭或者小心心参与游戏,进球可获得5积分"};
  EXPECT_TRUE(overlay_test::WaitUntil([&] { return SpokenInOrder(dir_) == expectedSpeech; }, 10s))
      << testing::PrintToString(SpokenInOrder(dir_));
  EXPECT_NE(main_->Stdout().find("解析失败"), std::string::npos);

  // A local overlay adjusts scores (never below 0) and finds viewers; a foreign page changes nothing.
  ASSERT_FALSE(overlay.Send(R"({"DataType":7,"Oid":"u1","Score":40})"));
  ASSERT_FALSE(overlay.Send(R"({"DataType":7,"Oid":"u2","Score":-100})"));
  {
    overlay_test::OverlayClient foreign("127.0.0.1", testsupport::kOverlayPort, "https://evil.example");
    ASSERT_FALSE(foreign.Send(R"({"DataType":7,"Oid":"u1","Score":100000})"));
    ASSERT_TRUE(overlay_test::WaitUntil(
        [&] { return main_->Stderr().find("overlay command dropped, not a local overlay") != std::string::npos; }, 5s));
  }
  // The adjustments run in tasks of their own: search until they show.
  std::string lastFound;
  bool adjusted = false;
  for (int attempt = 0; attempt < 20 && !adjusted; ++attempt) {
    ASSERT_FALSE(overlay.Send(R"({"DataType":6,"Nickname":"小"})"));
    for (auto m = overlay.Next(5s); m; m = overlay.Next(5s)) {
      auto v = boost::json::parse(m->text);
      if (!v.is_object() || v.at("MsgType") != 101) continue;
      lastFound = m->text;
      const auto& rows = v.at("Datas").as_array();
      adjusted = rows.size() == 2 && rows[0].at("user_key") == "u1" && rows[0].at("info").at("score") == 50 &&
                 rows[1].at("user_key") == "u2" && rows[1].at("info").at("score") == 0;
      break;
    }
  }
  EXPECT_TRUE(adjusted) << lastFound << main_->Stderr();
  ASSERT_TRUE(main_->Running()) << main_->Stderr();
}
