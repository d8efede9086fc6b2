// The MQTT link: one client of the broker, subscribed with QoS 1 to the topic named after the
// rig's account, that puts every message it receives on an inbox queue (messageChan in the
// controller). The topic is subscribed again on every connection, automatic reconnections
// included. Paho's network threads run the handlers; LoadMQTT's task owns the controller's link
// and then runs the receive loop. The password goes to the broker and nowhere else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/chan.h"
#include "common/status.h"
#include "controller/model/setting_model.h"

namespace logic {

inline constexpr char kDefaultMqttHost[] = "127.0.0.1";
inline constexpr std::int64_t kDefaultMqttPort = 1883;
// Payloads above this are no game message: they are dropped with a log line before they reach
// the inbox, so a flood of them cannot fill memory.
inline constexpr std::size_t kMaxMqttPayload = 64 * 1024;

struct MqttLinkOptions {
  std::string host = kDefaultMqttHost;
  std::int64_t port = kDefaultMqttPort;
  std::string userName;  // client id, user name and topic
  std::string password;  // never printed, logged or shown
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds connectTimeout{30};
  // Automatic reconnection: the wait after a lost connection grows from the first to the last.
  std::chrono::seconds firstRetry{1};
  std::chrono::seconds lastRetry{600};
  // Clock time between attempts when the broker refuses the topic after a reconnection.
  std::chrono::nanoseconds subscribeRetry{std::chrono::seconds(30)};
  // How long Start waits for the broker's answer to the first subscription.
  std::chrono::nanoseconds subscribeWait{std::chrono::seconds(30)};
  std::size_t maxPayload = kMaxMqttPayload;
};

// The link's options from the MQTT record, with the defaults for an empty Host and a Port of 0.
MqttLinkOptions MqttOptionsFromSettings(const model::MQTTModel& mqtt);
// Why these options cannot make a link, or OK: a user name holding a wildcard ("+", "#") would
// subscribe to other accounts' topics; a host must be a plain name or address; a port 1..65535.
common::Status ValidateMqttOptions(const MqttLinkOptions& options);

// What the link did so far, for the diagnostics page and tests (atomic counters).
struct MqttLinkStats {
  bool connected = false;
  bool subscribed = false;
  std::uint64_t connections = 0;  // successful connections, the first included
  std::uint64_t received = 0;     // messages the broker delivered
  std::uint64_t oversize = 0;     // of which dropped for their size
  std::uint64_t refusals = 0;     // subscriptions the broker refused
};

class MqttLink {
 public:
  // `inbox` must outlive the link, and be closed (or drained) before the link is destroyed: a
  // delivery waits while the inbox is full.
  MqttLink(MqttLinkOptions options, common::Chan<std::string>& inbox);
  // Disconnects. The controller's link is never destroyed; tests' links are.
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Connects, then waits until the topic is subscribed. An error when the broker cannot be
  // reached, refuses the account or refuses the topic: the link is then of no use. Prints
  // "连接成功" on every connection and "已订阅主题: <topic>" on every subscription. Call once.
  common::Status Start();
  MqttLinkStats Stats() const;
  const MqttLinkOptions& options() const;

 private:
  class Session;
  std::shared_ptr<Session> session_;
};

// The controller's link: off without MQTT.UserName; otherwise connects and subscribes (a failure
// at start logs the reason and ends the controller with status 1), then runs the receive loop
// on messageChan for good. Runs in a long-lived task of its own from start-up.
void LoadMQTT();

// The controller's link and the address it uses, once LoadMQTT has made it (for diagnostics).
struct MqttLinkSnapshot {
  std::string address;  // host:port
  std::string topic;
  MqttLinkStats stats;
};
std::optional<MqttLinkSnapshot> ControllerMqttLink();

}  // namespace logic
