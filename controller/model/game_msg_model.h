// The games' registration and control messages: which live message (type and
// keyword or gift) does what in a game. Decoded once from liveData.json by the
// start-up task; read without locks by the game tasks after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

namespace model {

struct AfterExcKeyModel {
  std::string ExcKey;
  int64_t Time = 0;
};
BOOST_DESCRIBE_STRUCT(AfterExcKeyModel, (), (ExcKey, Time))

struct ExcKeyModel {
  std::string ExcKey;
  std::vector<std::string> ExcKeys;  // keys executed for the message
  AfterExcKeyModel AfterExcKey;
  int64_t Score = 0;
  int64_t ExcKeyMaxCount = 0;
};
BOOST_DESCRIBE_STRUCT(ExcKeyModel, (), (ExcKey, ExcKeys, AfterExcKey, Score, ExcKeyMaxCount))

struct ControlMsgModel {
  std::string Type;  // live message type or command it matches
  std::string Key;   // keyword, gift name or command word
  std::string KeyBoardKey;
  ExcKeyModel ExcKey;
  int64_t IsJumping = 0;
  int64_t Time = 0;  // seconds
  int64_t UseType = 0;
};
BOOST_DESCRIBE_STRUCT(ControlMsgModel, (),
                      (Type, Key, KeyBoardKey, ExcKey, IsJumping, Time, UseType))

struct AutoMsgRegistrationQueueControlModel {
  ControlMsgModel RegistrationMsg;
  ControlMsgModel ControlMsg;
  ControlMsgModel JumpingMsg;
};
BOOST_DESCRIBE_STRUCT(AutoMsgRegistrationQueueControlModel, (),
                      (RegistrationMsg, ControlMsg, JumpingMsg))

struct PointsGameModel {
  std::vector<ControlMsgModel> RegistrationMsgs;
  std::vector<ControlMsgModel> ControlMsgs;
  std::vector<ControlMsgModel> JumpingMsgs;
};
BOOST_DESCRIBE_STRUCT(PointsGameModel, (), (RegistrationMsgs, ControlMsgs, JumpingMsgs))

struct SteelBallGameModel {
  std::vector<ControlMsgModel> RegistrationMsgs;
  std::vector<ControlMsgModel> ControlMsgs;
  std::vector<ControlMsgModel> FacilitateMsg;
};
BOOST_DESCRIBE_STRUCT(SteelBallGameModel, (), (RegistrationMsgs, ControlMsgs, FacilitateMsg))

struct PinBallGameModel {
  std::vector<ControlMsgModel> RegistrationMsgs;
  std::vector<ControlMsgModel> ControlMsgs;
};
BOOST_DESCRIBE_STRUCT(PinBallGameModel, (), (RegistrationMsgs, ControlMsgs))

struct WaWaJiGameModel {
  std::vector<ControlMsgModel> RegistrationMsgs;
  std::vector<ControlMsgModel> ControlMsgs;
};
BOOST_DESCRIBE_STRUCT(WaWaJiGameModel, (), (RegistrationMsgs, ControlMsgs))

struct KOGameModel {
  std::vector<ControlMsgModel> RegistrationMsgs;
  std::vector<ControlMsgModel> ControlMsgs;
};
BOOST_DESCRIBE_STRUCT(KOGameModel, (), (RegistrationMsgs, ControlMsgs))

struct PrintGameModel {
  std::vector<ControlMsgModel> RegistrationMsgs;
};
BOOST_DESCRIBE_STRUCT(PrintGameModel, (), (RegistrationMsgs))

// Read from the file so that MQTT settings round-trip; no game uses it.
struct KeyBoardGameModel {
  std::vector<ControlMsgModel> ControlMsgs;
};
BOOST_DESCRIBE_STRUCT(KeyBoardGameModel, (), (ControlMsgs))

}  // namespace model
