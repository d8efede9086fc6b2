// The receiving end of the MQTT link: takes the raw payloads the link put on its inbox, decodes
// each into an MqttMsgModel and hands it, in a task of its own, to the game that MQTT.MsgType
// selects. One task (LoadMQTT's) runs the receive loop; the receivers run on the pool, at most
// kMaxMqttReceiverTasks at once. Owns nothing but the count of running receiver tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/chan.h"
#include "controller/logic/mqtt_msg_decode.h"
#include "controller/model/mqtt_msg_model.h"

namespace logic {

// Which MQTT.MsgType selects which game.
inline constexpr std::int64_t kMqttQueueGame = 1;
inline constexpr std::int64_t kMqttPointsGame = 2;
inline constexpr std::int64_t kMqttSteelBallGame = 3;
inline constexpr std::int64_t kMqttPinBallGame = 4;

// Receiver tasks of the link running at once. At the cap the receive loop waits for one to end,
// the inbox fills and the broker's deliveries wait in turn, so a slow game cannot take every
// thread of the pool. A broker keeps only so many undelivered messages for one client (mosquitto:
// 1,000) and drops the rest, so receivers must not wait for slow outlets (see queue_games.h).
inline constexpr std::size_t kMaxMqttReceiverTasks = 64;

// A game's entry for one message; called in a task of its own, several at once.
using MqttReceiver = std::function<void(model::MqttMsgModel)>;
// Receivers by MQTT.MsgType. A type without a receiver drops its messages.
using MqttReceivers = std::map<std::int64_t, MqttReceiver>;

// The controller's receivers: the games that are part of this build.
MqttReceivers ControllerMqttReceivers();

// Starts the receiver of `msgType` with `msg` in a task of its own, waiting first while
// kMaxMqttReceiverTasks are running. False when no receiver takes the type (the message is
// dropped). Called by the receive loop's task.
bool HandOffMqttMsg(model::MqttMsgModel msg, std::int64_t msgType, const MqttReceivers& receivers);

// Takes payloads from `inbox` in order, decodes and hands off each; returns once the inbox is
// closed and drained (the controller's never is).
void MqttReceiveLoop(common::Chan<std::string>& inbox, std::int64_t msgType, const MqttReceivers& receivers);

// Receiver tasks running now, for the diagnostics page and tests.
std::size_t RunningMqttReceivers();

}  // namespace logic
