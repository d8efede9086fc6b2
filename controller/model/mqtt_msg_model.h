// One message of the MQTT link: the JSON payload a remote front end publishes to the rig's topic.
// Decoded by the link's receive loop and handed, one task per message, to the game that the
// configuration selects; the pinball skills also send it to the overlays as the vote record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "common/json_codec.h"

namespace model {

// A relay action carried by a message; the games read only Frequency of the first one.
struct MqttRelayModel {
  int64_t ModbusSubNo = 0;
  int64_t RelayNumber = 0;
  int64_t RelayType = 0;
  int64_t Duration = 0;
  int64_t CloseDuration = 0;
  int64_t Frequency = 0;
};
BOOST_DESCRIBE_STRUCT(MqttRelayModel, (),
                      (ModbusSubNo, RelayNumber, RelayType, Duration, CloseDuration, Frequency))

struct MqttMsgModel {
  int64_t qos = 0;
  std::string type;      // command kind, read by the receiving game
  std::string key;       // key or command argument
  std::string Nickname;
  std::string Avatar;
  std::string oid;       // viewer key
  std::vector<MqttRelayModel> RelayModels;
};
BOOST_DESCRIBE_STRUCT(MqttMsgModel, (), (qos, type, key, Nickname, Avatar, oid, RelayModels))

}  // namespace model
