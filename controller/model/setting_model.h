// The controller's configuration, the root record of liveData.json, and the
// port, endpoint, game and device settings it holds. The start-up task
// decodes it into app::SettingModel before any service starts; every task
// reads it, read-only and without a lock, afterwards. Values that change at
// run time live in tables of their own, started from the file's values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "controller/model/game_msg_model.h"
#include "controller/model/linkage_model.h"

namespace model {

// An input module read by a port's listener.
struct SlotMachineSignalModel {
  int64_t ModbusSubNo = 0;
  // The file's value is ignored: the live states are in SerialInputStates.
  std::vector<int64_t> States;
};
BOOST_DESCRIBE_STRUCT(SlotMachineSignalModel, (), (ModbusSubNo, States))

struct CumulativeCountFeedbackSignalsModel {
  int64_t SignalNumber = 0;
  int64_t TriggerLevel = 0;
  int64_t CurrentLevel = 0;
  std::string Key;  // executed at the trigger
};
BOOST_DESCRIBE_STRUCT(CumulativeCountFeedbackSignalsModel, (),
                      (SignalNumber, TriggerLevel, CurrentLevel, Key))

// One serial port; its position in SettingModel::SerialSettings is the port index.
struct SerialSettingModel {
  std::string SerialDesc;
  std::string SerialPortNumber;  // empty: no port
  int64_t BaudRate = 0;
  int64_t DataBit = 0;
  int64_t CheckBit = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int64_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
  int64_t SerialIntervalTime = 0;  // ms between frames
  int64_t SerialType = 0;
  int64_t ListeningType = 0;
  std::vector<SlotMachineSignalModel> SlotMachineSignals;
  FeedbackSignalCountModel FeedbackSignalCount;
  std::vector<CumulativeCountFeedbackSignalsModel> CumulativeCountFeedbackSignals;
  std::vector<KeyBoardLinkageModel> KeyBoardLinkages;
};
BOOST_DESCRIBE_STRUCT(SerialSettingModel, (),
                      (SerialDesc, SerialPortNumber, BaudRate, DataBit, CheckBit, StopBits,
                       SerialIntervalTime, SerialType, ListeningType, SlotMachineSignals,
                       FeedbackSignalCount, CumulativeCountFeedbackSignals, KeyBoardLinkages))

struct PressurizedEggModel {
  int64_t IsOpend = 0;
  int64_t PressDownEndTime = 0;  // ms
  int64_t PressDownRelayNumber = 0;
  int64_t ResetWaitingTime = 0;  // ms
  std::string ResetKey;
  std::string LoadingMaterialsKey;
  std::string CompactionKey;
};
BOOST_DESCRIBE_STRUCT(PressurizedEggModel, (),
                      (IsOpend, PressDownEndTime, PressDownRelayNumber, ResetWaitingTime,
                       ResetKey, LoadingMaterialsKey, CompactionKey))

// One TCP service or UDP peer; of its linkages only Key and DownDatas are used.
struct ClientSettingModel {
  std::string Host;
  std::string Port;
  int64_t ClientType = 0;  // 2: receives key data
  std::string ClientsDesc;
  std::vector<KeyBoardLinkageModel> KeyBoardLinkages;
};
BOOST_DESCRIBE_STRUCT(ClientSettingModel, (),
                      (Host, Port, ClientType, ClientsDesc, KeyBoardLinkages))

struct TimedExecutionModel {
  int64_t TimeInterval = 0;  // seconds; <= 0 disables the entry
  std::string Key;
};
BOOST_DESCRIBE_STRUCT(TimedExecutionModel, (), (TimeInterval, Key))

struct CrowdfundingGoalModel {
  int64_t MaxCount = 0;
  // The count's start value; the running count is app::CrowdfundingCount.
  int64_t CurrCout = 0;
  std::string ZeroClearKey;
  std::string ExecutionKey;
};
BOOST_DESCRIBE_STRUCT(CrowdfundingGoalModel, (), (MaxCount, CurrCout, ZeroClearKey, ExecutionKey))

struct SlotMachineTrainMusicModel {
  std::string Music;
  int64_t MusicPlayTime = 0;  // seconds
};
BOOST_DESCRIBE_STRUCT(SlotMachineTrainMusicModel, (), (Music, MusicPlayTime))

struct ColorModel {
  std::string ColorHex;  // RGB as hexadecimal text
  std::string ColorDesc;
  int64_t ControlIndex = 0;
};
BOOST_DESCRIBE_STRUCT(ColorModel, (), (ColorHex, ColorDesc, ControlIndex))

struct MQTTModel {
  std::string UserName;  // empty turns the MQTT link off
  std::string UserPwd;
  int64_t MsgType = 0;  // 1 queue, 2 points, 3 steel ball, 4 pinball
  std::string Host;     // the broker; empty means 127.0.0.1
  int64_t Port = 0;     // the broker's port; 0 means 1883
  AutoMsgRegistrationQueueControlModel AutoMsgRegistrationQueueControl;
  PointsGameModel PointsGame;
  SteelBallGameModel SteelBallGame;
  PinBallGameModel PinBallGame;
  KeyBoardGameModel KeyBoardGame;
};
BOOST_DESCRIBE_STRUCT(MQTTModel, (),
                      (UserName, UserPwd, MsgType, Host, Port, AutoMsgRegistrationQueueControl, PointsGame,
                       SteelBallGame, PinBallGame, KeyBoardGame))

// One live-data source; its position in WebSoketLiveDatas is the source index.
struct WebSoketLiveDataModel {
  int64_t DataSource = 0;  // 0 standard, 1 alternative format, 2 platform's own data
  std::string Path;        // empty skips the entry
  std::string Platform;
  int64_t MsgType = 0;  // the game this source feeds
  PinBallGameModel PinBallGame;
  WaWaJiGameModel WaWaJiGame;
  KOGameModel KOGame;
  PrintGameModel PrintGame;
};
BOOST_DESCRIBE_STRUCT(WebSoketLiveDataModel, (),
                      (DataSource, Path, Platform, MsgType, PinBallGame, WaWaJiGame, KOGame,
                       PrintGame))

struct PinBallSettingModel {
  int64_t ManufacturerType = 0;
  int64_t BaudRate = 0;
  int64_t CountdownTime = 0;
  int64_t IsSettlementLikeSorce = 0;
  int64_t Large = 0;
  int64_t Medium = 0;
  int64_t Small = 0;
  int64_t IsSpeak = 0;
  int64_t Critical = 0;
  int64_t XiaoXinCritical = 0;
  int64_t IsTeamMultiplier = 0;
  int64_t ResurrectionCount = 0;
  int64_t SignInType = 0;
  int64_t DuiCardCount = 0;
  int64_t DuiCardMaxCount = 0;
  int64_t TouSoreMaxCount = 0;
  int64_t LiDuType = 0;
  int64_t YuYinType = 0;
  std::string PinBallPort;  // empty: no pinball machine
  std::vector<SlotMachineWinningNumberModel> RandSores;
};
BOOST_DESCRIBE_STRUCT(PinBallSettingModel, (),
                      (ManufacturerType, BaudRate, CountdownTime, IsSettlementLikeSorce, Large,
                       Medium, Small, IsSpeak, Critical, XiaoXinCritical, IsTeamMultiplier,
                       ResurrectionCount, SignInType, DuiCardCount, DuiCardMaxCount,
                       TouSoreMaxCount, LiDuType, YuYinType, PinBallPort, RandSores))

struct SpeakLevelModel {
  int64_t Level = 0;  // viewer level needed for the announcement; -1 never
};
BOOST_DESCRIBE_STRUCT(SpeakLevelModel, (), (Level))

struct SpeakSettingModel {
  SpeakLevelModel WelcomeSpeakSetting;
  SpeakLevelModel GiftSpeakSetting;
  SpeakLevelModel LikeSpeakSetting;
  SpeakLevelModel CommentSpeakSetting;
  int64_t Volume = 0;  // 0 to 100
};
BOOST_DESCRIBE_STRUCT(SpeakSettingModel, (),
                      (WelcomeSpeakSetting, GiftSpeakSetting, LikeSpeakSetting,
                       CommentSpeakSetting, Volume))

// The chat-completion service of the word game. Optional: a file without it uses the public
// service, and the game's requests fail until a key is set.
struct DeepSeekModel {
  std::string BaseURL;  // empty means https://api.deepseek.com/v1; plain http only to this machine
  std::string ApiKey;   // secret: never printed, logged or shown
};
BOOST_DESCRIBE_STRUCT(DeepSeekModel, (), (BaseURL, ApiKey))

// The root record. Keys the controller accepts but never uses (LiveUrl,
// SoundSetting, MonitorCodeLinkages...) are not held: decoding skips them and
// the editor keeps them in the file.
struct SettingModel {
  std::vector<SerialSettingModel> SerialSettings;  // position = port index
  std::string MonitorSerialPortNumber;
  int64_t SlotMachineType = 0;
  std::vector<RelayModel> RelayModels;
  std::vector<FeedbackSignalCountModel> FeedbackSignalCounts;
  PressurizedEggModel PressurizedEggSetting;
  std::vector<ClientSettingModel> UDPClients;
  std::vector<ClientSettingModel> TCPServices;
  std::vector<TimedExecutionModel> TimedExecutions;
  CrowdfundingGoalModel CrowdfundingGoal;
  std::vector<SlotMachineTrainMusicModel> SlotMachineTrainMusics;
  std::vector<std::vector<SlotMachineWinningMusicModel>> SlotMachineWinningMusics;
  std::vector<ColorModel> SeletColorModels;
  MQTTModel MQTT;
  std::string LoopedVoicePlayback;
  PinBallSettingModel PinBallSetting;
  std::vector<WebSoketLiveDataModel> WebSoketLiveDatas;  // position = source index
  std::string WebSoketPath;
  int64_t WebSoketType = 0;
  int64_t DeviceType = 0;
  SpeakSettingModel SpeakSetting;
  int64_t MsgTimeType = 0;
  DeepSeekModel DeepSeek;
};
BOOST_DESCRIBE_STRUCT(SettingModel, (),
                      (SerialSettings, MonitorSerialPortNumber, SlotMachineType, RelayModels,
                       FeedbackSignalCounts, PressurizedEggSetting, UDPClients, TCPServices,
                       TimedExecutions, CrowdfundingGoal, SlotMachineTrainMusics,
                       SlotMachineWinningMusics, SeletColorModels, MQTT, LoopedVoicePlayback,
                       PinBallSetting, WebSoketLiveDatas, WebSoketPath, WebSoketType, DeviceType,
                       SpeakSetting, MsgTimeType, DeepSeek))

}  // namespace model
