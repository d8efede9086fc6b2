// What a key does on one port: the linkage record and the relay, frame,
// voltage, Modbus, LED and weighted-pick records it bundles. Decoded once from
// liveData.json by the start-up task; read without locks by every task after.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "controller/model/overlay_model.h"

namespace model {

struct LEDDisplayModel {
  int64_t LEDDisplayType = 0;
  int64_t SerialIndex = 0;  // port index of the display
  int64_t ModbusNo = 0;     // 0 addresses display 1
  int64_t IsWebSoket = 0;   // 1 mirrors the value to the overlays
};
BOOST_DESCRIBE_STRUCT(LEDDisplayModel, (), (LEDDisplayType, SerialIndex, ModbusNo, IsWebSoket))

// One relay action. Durations are in the unit of TimeType (0 s, 1 ms).
struct RelayModel {
  std::string RelayDesc;
  int64_t ModbusSubNo = 0;
  int64_t RelayType = 0;  // 0 A0 protocol, 1 Modbus, 2 raw hex frames, -1 no frame
  int64_t TimeType = 0;
  int64_t RelayNumber = 0;  // 0-based channel; 52 is every channel of a Modbus board
  std::vector<int64_t> RelayNumbers;  // one on/off flag per channel
  int64_t Duration = 0;
  std::string DurationHex;
  int64_t CloseDuration = 0;  // >0 off then wait, 0 stay on, -1 off when nothing queued
  std::string CloseDurationHex;
  int64_t WaitDuration = 0;
  int64_t Frequency = 0;  // 0 counts as 1
  WebSoketDataModel WebSoketData;
  LEDDisplayModel LEDDisplay;
  std::vector<RelayModel> SubRelayModels_01;  // started in parallel with the action
  std::vector<RelayModel> SubRelayModels_02;
  std::vector<RelayModel> SubRelayModels_03;
  int64_t ExecutionConditionState = 0;
  std::string ExecutionKey;
  int64_t ExecutionKeyCount = 0;
  // Not in the file: the follow-up key chain of the execution that queued this relay, so that
  // its condition keys continue that chain (empty for a live event, the keyboard or a timer).
  std::shared_ptr<const void> followUpChain;
};
BOOST_DESCRIBE_STRUCT(RelayModel, (),
                      (RelayDesc, ModbusSubNo, RelayType, TimeType, RelayNumber, RelayNumbers,
                       Duration, DurationHex, CloseDuration, CloseDurationHex, WaitDuration,
                       Frequency, WebSoketData, LEDDisplay, SubRelayModels_01, SubRelayModels_02,
                       SubRelayModels_03, ExecutionConditionState, ExecutionKey,
                       ExecutionKeyCount))

struct DownDataModel {
  int64_t MsgType = 0;  // 0: Data is hexadecimal text; otherwise Data's own bytes
  int64_t TimeType = 0;
  std::string CodeDesc;
  std::string Data;
  int64_t Duration = 0;  // pause after sending
};
BOOST_DESCRIBE_STRUCT(DownDataModel, (), (MsgType, TimeType, CodeDesc, Data, Duration))

struct VoltageRegulationModel {
  std::string VoltageDescription;
  int64_t DeviceNo = 0;
  int64_t VoltageValue = 0;  // 0 to 100
  int64_t TimeType = 0;
  int64_t Duration = 0;
};
BOOST_DESCRIBE_STRUCT(VoltageRegulationModel, (),
                      (VoltageDescription, DeviceNo, VoltageValue, TimeType, Duration))

struct ModbusDataDownControlModel {
  std::string ControlDesc;
  int64_t DeviceNo = 0;
  int64_t TimeType = 0;
  int64_t Duration = 0;
  std::string RegisterAddress;  // four hexadecimal digits
  std::string Data;             // hexadecimal register value
};
BOOST_DESCRIBE_STRUCT(ModbusDataDownControlModel, (),
                      (ControlDesc, DeviceNo, TimeType, Duration, RegisterAddress, Data))

struct FeedbackSignalCountModel {
  int64_t ModbusSubNo = 0;
  int64_t InputNumber = 0;
  int64_t FeedbackLevelType = 0;
  int64_t FeedbackCount = 0;
  std::string Key;
  LEDDisplayModel LEDDisplay;
};
BOOST_DESCRIBE_STRUCT(FeedbackSignalCountModel, (),
                      (ModbusSubNo, InputNumber, FeedbackLevelType, FeedbackCount, Key,
                       LEDDisplay))

struct LotteryLightLinkageModel {
  int64_t LightCount = 0;  // 0: no lottery light
};
BOOST_DESCRIBE_STRUCT(LotteryLightLinkageModel, (), (LightCount))

// The records below are picked by weight (see weighted_choice.h).
struct KeySpeakModel {
  double Probability = 0;
  std::string Speak;
};
BOOST_DESCRIBE_STRUCT(KeySpeakModel, (), (Probability, Speak))

struct SlotMachineWinningMusicModel {
  double Probability = 0;
  std::string Music;
  int64_t MusicPlayTime = 0;
};
BOOST_DESCRIBE_STRUCT(SlotMachineWinningMusicModel, (), (Probability, Music, MusicPlayTime))

struct SlotMachineWinningKeyModel {
  std::string Key;
  double Probability = 0;
};
BOOST_DESCRIBE_STRUCT(SlotMachineWinningKeyModel, (), (Key, Probability))

struct SlotMachineWinningTimeModel {
  int64_t Time = 0;  // ms
  double Probability = 0;
};
BOOST_DESCRIBE_STRUCT(SlotMachineWinningTimeModel, (), (Time, Probability))

struct SlotMachineWinningNumberModel {
  int64_t Number = 0;
  double Probability = 0;
  std::string Music;
  int64_t MusicPlayTime = 0;
  std::vector<SlotMachineWinningMusicModel> Musics;
};
BOOST_DESCRIBE_STRUCT(SlotMachineWinningNumberModel, (),
                      (Number, Probability, Music, MusicPlayTime, Musics))

// A slot-machine prize, or a blind box (which uses Probability, Keys and
// SpeakMsg only).
struct SlotMachineRelayModel {
  double Probability = 0;
  RelayModel LampRelayModel;
  RelayModel ControlRelayModel;
  std::string Key;
  std::string Key2;
  std::vector<std::string> Keys;
  std::string SpeakMsg;
  std::string KeyMusic;
  std::string KeyMusic2;
  std::string WinMusic;
  int64_t KeyPayMusicTime = 0;
  int64_t KeyPayMusicTime2 = 0;
  int64_t WinMusicTime = 0;
  int64_t WaitTime = 0;  // ms
};
BOOST_DESCRIBE_STRUCT(SlotMachineRelayModel, (),
                      (Probability, LampRelayModel, ControlRelayModel, Key, Key2, Keys,
                       SpeakMsg, KeyMusic, KeyMusic2, WinMusic, KeyPayMusicTime,
                       KeyPayMusicTime2, WinMusicTime, WaitTime))

// One linkage; several linkages of a port may answer the same Key.
struct KeyBoardLinkageModel {
  std::string Key;  // compared exactly, case-sensitive
  int64_t ExecutionMethod = 0;
  std::vector<RelayModel> RelayModels;
  std::vector<DownDataModel> DownDatas;
  std::vector<VoltageRegulationModel> VoltageRegulations;
  std::vector<ModbusDataDownControlModel> ModbusDataDownControls;
  std::string KeyMusic;
  int64_t KeyPayMusicTime = 0;  // seconds
  std::vector<SlotMachineWinningMusicModel> KeyMusics;
  std::vector<KeySpeakModel> KeySpeaks;
  std::string DelKey;
  std::string MonitorCode;  // two lower-case hexadecimal digits
  std::vector<std::string> KeyS;
  int64_t KeyWaitTime = 0;  // ms
  int64_t RandomlySelectNumber = 0;
  int64_t RandomExecutionType = 0;
  int64_t ExecutionCount = 0;
  int64_t CrowdfundingGoalSubType = 0;
  int64_t MaxCountCondition = 0;
  std::string MaxCountKey;
  int64_t AbnormalTenMaxExcCount = 0;  // most executions in 10 s; 0 = no limit
  LotteryLightLinkageModel LotteryLightLinkage;
  FeedbackSignalCountModel FeedbackSignalCount;
  WebSoketDataModel WebSoketData;
  int64_t SlotMachineType = 0;
  int64_t SlotMachineStopTime = 0;
  int64_t SlotMachineExecutionMethod = 0;
  std::string SlotMachiNemarqueeMusic;
  std::vector<SlotMachineRelayModel> SlotMachineRelays;
  std::vector<RelayModel> SlotMachinePerRelays;
  std::vector<SlotMachineWinningNumberModel> SlotMachineWinningNumbers;
  std::vector<SlotMachineWinningTimeModel> SlotMachineWinningTime;
  std::vector<SlotMachineWinningMusicModel> SlotMachineWinningMusics;
  std::vector<SlotMachineWinningKeyModel> SlotMachineWinningKeys;
};
BOOST_DESCRIBE_STRUCT(KeyBoardLinkageModel, (),
                      (Key, ExecutionMethod, RelayModels, DownDatas, VoltageRegulations,
                       ModbusDataDownControls, KeyMusic, KeyPayMusicTime, KeyMusics, KeySpeaks,
                       DelKey, MonitorCode, KeyS, KeyWaitTime, RandomlySelectNumber,
                       RandomExecutionType, ExecutionCount, CrowdfundingGoalSubType,
                       MaxCountCondition, MaxCountKey, AbnormalTenMaxExcCount,
                       LotteryLightLinkage, FeedbackSignalCount, WebSoketData, SlotMachineType,
                       SlotMachineStopTime, SlotMachineExecutionMethod, SlotMachiNemarqueeMusic,
                       SlotMachineRelays, SlotMachinePerRelays, SlotMachineWinningNumbers,
                       SlotMachineWinningTime, SlotMachineWinningMusics,
                       SlotMachineWinningKeys))

}  // namespace model
