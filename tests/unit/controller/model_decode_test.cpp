// Decoding liveData.json into the configuration records, and the weighted
// choice over the records' Probability weights.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json_codec.h"
#include "controller/model/setting_model.h"
#include "controller/model/weighted_choice.h"

namespace {

// A file as the editor writes it: two ports, a linkage with nested relay
// sub-sequences, device lists, endpoints, message groups and game settings.
constexpr std::string_view kLiveData = R"({
  "SerialSettings": [
    {"SerialDesc": "继电器板", "SerialPortNumber": "/dev/ttyUSB0", "BaudRate": 38400, "DataBit": 8,
     "CheckBit": 0, "StopBits": 0, "SerialIntervalTime": 30, "SerialType": 1, "ListeningType": 4,
     "SlotMachineSignals": [{"ModbusSubNo": 2, "States": [0, 1, 0, 0, 0, 0, 0, 0]}],
     "FeedbackSignalCount": {"ModbusSubNo": 3, "InputNumber": 1, "FeedbackLevelType": 1,
                             "FeedbackCount": 2, "Key": "F", "LEDDisplay": {"SerialIndex": 1, "ModbusNo": 2}},
     "CumulativeCountFeedbackSignals": [{"SignalNumber": 1, "TriggerLevel": 5, "CurrentLevel": 0, "Key": "C"}],
     "KeyBoardLinkages": [
       {"Key": "玫瑰", "Desc": "a rose", "ExecutionMethod": 2, "KeyMusic": "mp3/rose.mp3", "KeyPayMusicTime": 2,
        "RelayModels": [
          {"RelayDesc": "灯", "ModbusSubNo": 1, "RelayType": 1, "TimeType": 1, "RelayNumber": 0,
           "RelayNumbers": [1, 0, 1, 0, 0, 0, 0, 0], "Duration": 1000, "CloseDuration": 500, "Frequency": 1,
           "WebSoketData": {"DataTag": "lamp", "DataType": 1, "DataValue": 2},
           "LEDDisplay": {"LEDDisplayType": 1, "SerialIndex": 1, "ModbusNo": 3, "IsWebSoket": 1},
           "SubRelayModels_01": [{"RelayNumber": 4, "SubRelayModels_02": [{"RelayNumber": 5, "CloseDuration": -1}]}],
           "SubRelayModels_03": [{"RelayType": 2, "DurationHex": "a00101a2", "CloseDurationHex": "a00100a1"}],
           "ExecutionConditionState": 1, "ExecutionKey": "B", "ExecutionKeyCount": 2}],
        "DownDatas": [{"MsgType": 0, "TimeType": 1, "CodeDesc": "开", "Data": "0105", "Duration": 10}],
        "VoltageRegulations": [{"VoltageDescription": "风扇", "DeviceNo": 4, "VoltageValue": 80, "TimeType": 0, "Duration": 3}],
        "ModbusDataDownControls": [{"ControlDesc": "门", "DeviceNo": 5, "RegisterAddress": "0010", "Data": "00ff"}],
        "KeyMusics": [{"Probability": 1.5, "Music": "mp3/a.mp3", "MusicPlayTime": 300}],
        "KeySpeaks": [{"Probability": 2, "Speak": "谢谢"}],
        "DelKey": "D", "MonitorCode": "01", "KeyS": ["X", "Y"], "KeyWaitTime": 200,
        "CrowdfundingGoalSubType": 1, "MaxCountCondition": 10, "MaxCountKey": "M", "AbnormalTenMaxExcCount": 5,
        "LotteryLightLinkage": {"LightCount": 12},
        "SlotMachineType": 2, "SlotMachineStopTime": 4, "SlotMachineExecutionMethod": 1, "SlotMachiNemarqueeMusic": "mp3/m.mp3",
        "SlotMachineRelays": [{"Probability": 0.25, "LampRelayModel": {"RelayNumber": 1}, "ControlRelayModel": {"RelayNumber": 2},
                               "Key": "K1", "Key2": "K2", "Keys": ["B1", "B2"], "SpeakMsg": "中奖", "WinMusic": "mp3/w.mp3", "WaitTime": 100}],
        "SlotMachineWinningNumbers": [{"Number": 1, "Probability": 3, "Music": "mp3/n.mp3", "MusicPlayTime": 2,
                                       "Musics": [{"Probability": 1, "Music": "mp3/n2.mp3"}]}],
        "SlotMachineWinningTime": [{"Time": 1500, "Probability": 1}],
        "SlotMachineWinningKeys": [{"Key": "W", "Probability": 1}],
        "FeedingMode": {"FeedingDesc": "x", "DeviceNo": 1}, "ExecutionWaitTime": 3}]},
    {"SerialDesc": "LED", "SerialPortNumber": "/dev/ttyUSB1", "BaudRate": 9600, "SerialType": 4,
     "MonitorCodeLinkages": [{"Key": "unused"}], "GiftLinkages": [{"GiftName": "g", "CoolingTime": 1}]}],
  "MonitorSerialPortNumber": "/dev/ttyS0",
  "SlotMachineType": 1,
  "RelayModels": [{"RelayDesc": "跑马灯", "ModbusSubNo": 1, "RelayType": 1, "RelayNumber": 7, "Frequency": 2}],
  "FeedbackSignalCounts": [{"ModbusSubNo": 6, "InputNumber": 2, "FeedbackLevelType": 1, "Key": "P"}],
  "PressurizedEggSetting": {"IsOpend": 1, "PressDownEndTime": 5000, "PressDownRelayNumber": 3, "ResetWaitingTime": 200,
                            "ResetKey": "R", "LoadingMaterialsKey": "L", "CompactionKey": "Q"},
  "UDPClients": [{"Host": "127.0.0.1", "Port": "9000", "ClientType": 2, "ClientsDesc": "udp",
                  "KeyBoardLinkages": [{"Key": "A", "DownDatas": [{"MsgType": 1, "Data": "hello"}]}]}],
  "TCPServices": [{"Host": "0.0.0.0", "Port": "9100", "ClientType": 2}],
  "TCPClients": [{"Host": "ignored"}],
  "TimedExecutions": [{"TimeInterval": 60, "Key": "T"}],
  "CrowdfundingGoal": {"MaxCount": 100, "CurrCout": 7, "ZeroClearKey": "Z", "ExecutionKey": "E"},
  "SlotMachineTrainMusics": [{"Music": "mp3/t.mp3", "MusicPlayTime": 3}],
  "SlotMachineWinningMusics": [[{"Probability": 1, "Music": "mp3/1.mp3"}], [], [{"Probability": 2, "Music": "mp3/3.mp3"}]],
  "SeletColorModels": [{"ColorHex": "ff0000", "ColorDesc": "红", "ControlIndex": 1}],
  "MQTT": {"UserName": "room1", "UserPwd": "pw", "MsgType": 2,
           "AutoMsgRegistrationQueueControl": {"RegistrationMsg": {"Type": "comment", "Key": "排队"}},
           "PointsGame": {"RegistrationMsgs": [{"Type": "gift", "Key": "小心心", "SubKey": "x",
                                                "ExcKey": {"ExcKeys": ["A", "B"], "Score": 10, "ExcKeyMaxCount": 3,
                                                           "AfterExcKey": {"ExcKey": "C", "Time": 2}}}],
                          "ControlMsgs": [{"Type": "comment", "Key": "跳", "IsJumping": 1, "Time": 5, "UseType": 1}],
                          "JumpingMsgs": []},
           "SteelBallGame": {"FacilitateMsg": [{"Type": "like", "Key": "x"}]},
           "PinBallGame": {"ControlMsgs": [{"Type": "gift", "Key": "火箭", "KeyBoardKey": "R"}]},
           "KeyBoardGame": {"ControlMsgs": [{"Key": "k"}]}},
  "MQTTS": [{"UserName": "ignored"}],
  "LoopedVoicePlayback": "欢迎来到直播间",
  "PinBallSetting": {"ManufacturerType": 1, "BaudRate": 115200, "CountdownTime": 30, "IsSettlementLikeSorce": 1,
                     "Large": 3, "Medium": 2, "Small": 1, "IsSpeak": 1, "Critical": 10, "XiaoXinCritical": 5,
                     "IsTeamMultiplier": 1, "ResurrectionCount": 2, "SignInType": 1, "DuiCardCount": 3,
                     "DuiCardMaxCount": 9, "TouSoreMaxCount": 4, "LiDuType": 1, "YuYinType": 2, "PinBallPort": "/dev/ttyUSB2",
                     "RandSores": [{"Number": 100, "Probability": 0.5, "Musics": [{"Probability": 1, "Music": "mp3/r.mp3"}]}]},
  "WebSoketLiveDatas": [{"DataSource": 1, "Path": "ws://127.0.0.1:8888", "Platform": "Douyin", "MsgType": 7,
                         "KOGame": {"RegistrationMsgs": [{"Type": "gift", "Key": "玫瑰", "ExcKey": {"ExcKeys": ["玫瑰"], "Score": 1}}]},
                         "PinBallGame": {}, "WaWaJiGame": {"ControlMsgs": [{"Key": "抓"}]}, "PrintGame": {"RegistrationMsgs": []}}],
  "WebSoketPath": "ws://localhost:8888",
  "WebSoketType": 1,
  "DeviceType": 2,
  "SpeakSetting": {"WelcomeSpeakSetting": {"Level": -1}, "GiftSpeakSetting": {"Level": 3},
                   "LikeSpeakSetting": {"Level": 0}, "CommentSpeakSetting": {"Level": 5}, "Volume": 60},
  "MsgTimeType": 1,
  "LiveUrl": "x", "MaxRelayNumber": 8, "SoundSetting": {"PalyType": 1, "GiftSounds": []}, "IsTSL": 0
})";

model::SettingModel Decode(std::string_view text, common::Status* status = nullptr) {
  model::SettingModel setting;
  common::Status result = common::DecodeJson(text, setting);
  if (status != nullptr) *status = result;
  return setting;
}

// Rewrites every key of a document in lower case.
void LowerKeys(boost::json::value& value) {
  if (value.is_array()) {
    for (auto& item : value.get_array()) LowerKeys(item);
  } else if (value.is_object()) {
    boost::json::object lowered;
    for (auto& member : value.get_object()) {
      std::string key(member.key());
      for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
      LowerKeys(member.value());
      lowered[key] = member.value();
    }
    value = std::move(lowered);
  }
}

TEST(SettingDecode, FullFileLandsInEveryRecordAndRoundTrips) {
  common::Status status;
  const model::SettingModel setting = Decode(kLiveData, &status);
  ASSERT_TRUE(status.ok()) << status.message();

  ASSERT_EQ(setting.SerialSettings.size(), 2u);
  const model::SerialSettingModel& port = setting.SerialSettings[0];
  EXPECT_EQ(port.SerialType, 1);
  EXPECT_EQ(port.SlotMachineSignals[0].States, (std::vector<int64_t>{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(port.FeedbackSignalCount.LEDDisplay.ModbusNo, 2);
  const model::KeyBoardLinkageModel& link = port.KeyBoardLinkages.at(0);
  EXPECT_EQ(link.Key, "玫瑰");
  const model::RelayModel& relay = link.RelayModels.at(0);
  EXPECT_EQ(relay.RelayNumbers.size(), 8u);
  EXPECT_EQ(relay.WebSoketData.DataTag, "lamp");
  EXPECT_EQ(relay.SubRelayModels_01.at(0).SubRelayModels_02.at(0).CloseDuration, -1);
  EXPECT_EQ(relay.SubRelayModels_03.at(0).CloseDurationHex, "a00100a1");
  EXPECT_EQ(link.KeyS, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(link.SlotMachineRelays.at(0).ControlRelayModel.RelayNumber, 2);
  EXPECT_EQ(link.SlotMachineWinningNumbers.at(0).Musics.at(0).Music, "mp3/n2.mp3");
  EXPECT_DOUBLE_EQ(link.KeyMusics.at(0).Probability, 1.5);
  EXPECT_EQ(setting.SlotMachineWinningMusics.size(), 3u);
  EXPECT_EQ(setting.SlotMachineWinningMusics[2].at(0).Music, "mp3/3.mp3");
  EXPECT_EQ(setting.CrowdfundingGoal.CurrCout, 7);
  EXPECT_EQ(setting.MQTT.PointsGame.RegistrationMsgs.at(0).ExcKey.AfterExcKey.ExcKey, "C");
  EXPECT_EQ(setting.WebSoketLiveDatas.at(0).KOGame.RegistrationMsgs.at(0).ExcKey.Score, 1);
  EXPECT_EQ(setting.PinBallSetting.RandSores.at(0).Number, 100);
  EXPECT_EQ(setting.SpeakSetting.WelcomeSpeakSetting.Level, -1);
  EXPECT_EQ(setting.MsgTimeType, 1);

  const std::string encoded = common::EncodeJson(setting);
  const model::SettingModel again = Decode(encoded, &status);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(common::EncodeJson(again), encoded);
}

TEST(SettingDecode, LowerCaseKeysConfigureTheSame) {
  boost::json::value lowered = boost::json::parse(kLiveData);
  LowerKeys(lowered);
  const std::string lowered_text = boost::json::serialize(lowered);
  ASSERT_NE(lowered_text.find("\"serialsettings\""), std::string::npos);
  ASSERT_NE(lowered_text.find("\"serialtype\""), std::string::npos);

  common::Status status;
  const model::SettingModel setting = Decode(lowered_text, &status);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(common::EncodeJson(setting), common::EncodeJson(Decode(kLiveData)));
}

TEST(SettingDecode, WrongTypeInMessageGroupClearsOnlyThatField) {
  const std::string listed = R"("RegistrationMsgs": [{"Type": "gift", "Key": "小心心")";
  std::string text(kLiveData);
  const std::size_t at = text.find(listed);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, listed.size(), R"("RegistrationMsgs": [{"Type": 6, "Key": "小心心")");

  common::Status status;
  const model::SettingModel setting = Decode(text, &status);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message(),
            "MQTT.PointsGame.RegistrationMsgs[0].Type: expected text, got integer");

  model::SettingModel expected = Decode(kLiveData);
  expected.MQTT.PointsGame.RegistrationMsgs.at(0).Type.clear();
  EXPECT_EQ(common::EncodeJson(setting), common::EncodeJson(expected));
}

TEST(SettingDecode, EmptyObjectAndUnusedKeysLoadWithoutError) {
  common::Status status;
  const model::SettingModel empty = Decode("{}", &status);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(common::EncodeJson(empty), common::EncodeJson(model::SettingModel{}));

  // kLiveData carries Desc, SubKey, FeedingMode, MonitorCodeLinkages, MQTTS...;
  // without them the file configures exactly the same.
  const std::string without = R"({"SerialSettings":[{"KeyBoardLinkages":[{"Key":"A"}]}]})";
  const std::string with =
      R"({"LiveUrl":"u","SerialSettings":[{"GiftLinkages":[{"GiftName":"g"}],)"
      R"("KeyBoardLinkages":[{"Desc":"d","Key":"A","FeedingMode":{"UpTime":1}}]}],"HttpSetting":[{"Url":"x"}]})";
  const model::SettingModel plain = Decode(without);
  const model::SettingModel extra = Decode(with, &status);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(common::EncodeJson(extra), common::EncodeJson(plain));
}

TEST(SettingDecode, HostileFilesAreReportedWithoutCrash) {
  // A 2,000,000-byte file: the loader reads at most 1,024,000 bytes, and the
  // cut text is not JSON.
  std::string big = R"({"TimedExecutions":[)";
  while (big.size() < 2'000'000 - 64) big += R"({"TimeInterval":60,"Key":"T"},)";
  big += R"({"TimeInterval":1,"Key":"end"}]})";
  ASSERT_TRUE(Decode(big).TimedExecutions.size() > 10000);  // whole, it loads
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut at 1,024,000 bytes", big.substr(0, 1'024'000)},
      {"100,000 nested lists", R"({"SerialSettings":)" + std::string(100000, '[') +
                                   std::string(100000, ']') + "}"},
      {"list at top level", "[" + std::string(kLiveData) + "]"},
      {"text at top level", R"("liveData")"},
      {"binary", std::string("\x00\xFF\x01{", 4)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    common::Status status;
    const model::SettingModel setting = Decode(text, &status);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(common::EncodeJson(setting), common::EncodeJson(model::SettingModel{}));
  }
}

TEST(SettingDecode, InvalidUtf8IsRepairedAndTheRestLoads) {
  // A gift name saved in a legacy code page: its bytes become U+FFFD, the
  // rest of the file still configures the controller.
  std::string text(kLiveData);
  const std::string rose = "\"Key\": \"玫瑰\", \"Desc\"";
  const std::size_t at = text.find(rose);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, rose.size(), "\"Key\": \"\xC3\xB5\xB9\xE5\", \"Desc\"");

  common::Status status;
  const model::SettingModel setting = Decode(text, &status);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(setting.SerialSettings.at(0).KeyBoardLinkages.at(0).Key,
            "\xC3\xB5\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(setting.SerialSettings.at(0).KeyBoardLinkages.at(0).RelayModels.size(), 1u);
  EXPECT_EQ(setting.DeviceType, 2);
}

TEST(SettingDecode, LoneSurrogateEscapeCostsOneCharacterNotTheFile) {
  // An editor that cut an emoji in half wrote half of its escape pair: that character becomes
  // U+FFFD and the whole configuration still loads.
  std::string text(kLiveData);
  const std::string rose = "\"Key\": \"玫瑰\", \"Desc\"";
  const std::size_t at = text.find(rose);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, rose.size(), "\"Key\": \"玫瑰\\ud83c\", \"Desc\"");

  common::Status status;
  const model::SettingModel setting = Decode(text, &status);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(setting.SerialSettings.at(0).KeyBoardLinkages.at(0).Key, "玫瑰\xEF\xBF\xBD");
  EXPECT_EQ(setting.SerialSettings.at(0).KeyBoardLinkages.at(0).RelayModels.size(), 1u);
  EXPECT_EQ(setting.DeviceType, 2);
}

struct Weighted {
  double Probability = 0;
  int id = 0;
};

TEST(WeightedChoice, FollowsTheWeights) {
  EXPECT_EQ(model::WeightedChoice(std::vector<Weighted>{}), nullptr);

  const std::vector<Weighted> zeros = {{0, 1}, {0, 2}, {0, 3}};
  for (int i = 0; i < 200; ++i) ASSERT_EQ(model::WeightedChoice(zeros), &zeros[0]);

  const std::vector<Weighted> only_last = {{0, 1}, {0, 2}, {5, 3}};
  const std::vector<Weighted> weights = {{1, 1}, {1, 2}, {2, 3}};
  constexpr int kDraws = 40000;
  int counts[4] = {};
  int last_wins = 0;
  for (int i = 0; i < kDraws; ++i) {
    ++counts[model::WeightedChoice(weights)->id];
    last_wins += model::WeightedChoice(only_last)->id == 3;
  }
  // Standard deviation of each share is below 0.0025: 0.02 is eight of them.
  EXPECT_NEAR(counts[3] / double(kDraws), 0.5, 0.02);
  EXPECT_NEAR(counts[1] / double(kDraws), 0.25, 0.02);
  EXPECT_NEAR(counts[2] / double(kDraws), 0.25, 0.02);
  // A zero weight before a positive one is skipped (unless the draw is exactly 0).
  EXPECT_GE(last_wins, kDraws - 5);
}

TEST(WeightedChoice, DrawsStayInTheUnitInterval) {
  double low = 1, high = 0;
  for (int i = 0; i < 10000; ++i) {
    const double u = model::DrawUnitInterval();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    low = std::min(low, u);
    high = std::max(high, u);
  }
  EXPECT_LT(low, 0.01);
  EXPECT_GT(high, 0.99);
}

}  // namespace
