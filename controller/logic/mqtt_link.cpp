#include "controller/logic/mqtt_link.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <mqtt/async_client.h>

#include "common/clock.h"
#include "common/console.h"
#include "common/task.h"
#include "controller/app/fatal.h"
#include "controller/app/state.h"
#include "controller/logic/mqtt_dispatch.h"

namespace logic {

namespace {

constexpr int kQos = 1;
// A granted QoS at or above this is the broker's refusal of the topic.
constexpr int kSubscriptionRefused = 0x80;

// Readable causes of a refused connection (the broker's CONNACK codes).
std::string ConnectRefusal(int code) {
  switch (code) {
    case 1: return "协议版本不被接受";
    case 2: return "客户端标识被拒绝";
    case 3: return "服务不可用";
    case 4: return "用户名或密码错误";
    case 5: return "未授权";
    default: return "";
  }
}

std::string Describe(const mqtt::exception& e) {
  const std::string cause = ConnectRefusal(e.get_return_code());
  return cause.empty() ? std::string(e.what()) : cause + " (" + e.what() + ")";
}

bool PlainHost(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// tcp://host:port, an IPv6 address in brackets.
std::string ServerUri(const MqttLinkOptions& o) {
  const bool bareV6 = o.host.find(':') != std::string::npos && o.host.front() != '[';
  return "tcp://" + (bareV6 ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port);
}

std::string Address(const MqttLinkOptions& o) { return o.host + ":" + std::to_string(o.port); }

}  // namespace

// The client with its handlers. Paho's threads call the handlers; Start's caller waits for the
// first subscription; a retry task may hold the session a little longer than the link.
class MqttLink::Session : public mqtt::callback,
                          public mqtt::iaction_listener,
                          public std::enable_shared_from_this<Session> {
 public:
  Session(MqttLinkOptions options, common::Chan<std::string>& inbox)
      : options_(std::move(options)), inbox_(inbox), client_(ServerUri(options_), options_.userName) {
    client_.set_callback(*this);
  }

  common::Status Start() {
    try {
      client_.connect(ConnectOptions())->wait();
    } catch (const mqtt::exception& e) {
      return common::Status::Error("MQTT 连接失败 " + Address(options_) + ": " + Describe(e));
    }
    // The connection handler subscribes; wait for the broker's answer to that first request.
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = common::Clock::now() + std::chrono::duration_cast<common::Clock::duration>(options_.subscribeWait);
    if (!common::Clock::wait_until(lock, settled_, deadline, [&] { return firstOutcome_.has_value(); }))
      return common::Status::Error("MQTT 订阅超时: " + options_.userName);
    return *firstOutcome_;
  }

  void Stop() {
    stopping_ = true;
    try {
      if (client_.is_connected()) client_.disconnect(0)->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
      // Gone already: nothing to close.
    }
  }

  MqttLinkStats Stats() const {
    return {connected_.load(), subscribed_.load(), connections_.load(), received_.load(), oversize_.load(),
            refusals_.load()};
  }
  const MqttLinkOptions& options() const { return options_; }

 private:
  mqtt::connect_options ConnectOptions() const {
    mqtt::connect_options o;
    o.set_mqtt_version(MQTTVERSION_3_1_1);  // one attempt, not one per protocol version
    o.set_clean_session(true);
    o.set_keep_alive_interval(options_.keepAlive);
    o.set_connect_timeout(options_.connectTimeout);
    o.set_user_name(options_.userName);
    o.set_password(options_.password);
    o.set_automatic_reconnect(options_.firstRetry, options_.lastRetry);
    return o;
  }

  // A clean session forgets the subscription with the connection, so every connection asks anew.
  void connected(const std::string& /*cause*/) override {
    connected_ = true;
    ++connections_;
    common::Print("连接成功");
    Subscribe();
  }

  void connection_lost(const std::string& cause) override {
    connected_ = false;
    subscribed_ = false;
    common::Print("连接丢失: " + (cause.empty() ? std::string("与服务器的连接已断开") : cause));
  }

  // Paho's receive thread: waits while the inbox is full, which holds back the broker's next
  // deliveries rather than dropping them.
  void message_arrived(mqtt::const_message_ptr msg) override {
    ++received_;
    const std::string& payload = msg->get_payload_str();
    if (payload.size() > options_.maxPayload) {
      const auto dropped = ++oversize_;
      if (dropped == 1 || dropped % 1000 == 0)
        common::LogLine("MQTT 消息过大，已丢弃: " + std::to_string(payload.size()) + " 字节 (共丢弃 " +
                        std::to_string(dropped) + " 条)");
      return;
    }
    inbox_.put(payload);
  }

  // Any thread; never waits.
  void Subscribe() {
    if (stopping_) return;
    try {
      client_.subscribe(options_.userName, kQos, nullptr, *this);
    } catch (const mqtt::exception& e) {
      Settle("MQTT 订阅失败: " + options_.userName + ": " + e.what());
    }
  }

  void on_success(const mqtt::token& tok) override {
    int granted = kSubscriptionRefused;
    try {
      const auto codes = tok.get_subscribe_response().get_reason_codes();
      if (!codes.empty()) granted = static_cast<int>(codes.front());
    } catch (const mqtt::exception&) {
      // No answer to read: counted as refused below.
    }
    if (granted >= kSubscriptionRefused) {
      Settle("MQTT 订阅被拒绝: " + options_.userName + " (服务器返回 0x" + Hex(granted) + ")");
      return;
    }
    subscribed_ = true;
    common::Print("已订阅主题: " + options_.userName);
    Settle("");
  }

  // Paho reports a SUBACK of 0x80 here as well as a request that never reached the broker.
  void on_failure(const mqtt::token& tok) override {
    const int rc = tok.get_return_code();
    if (rc == kSubscriptionRefused) Settle("MQTT 订阅被拒绝: " + options_.userName + " (服务器返回 0x80)");
    else Settle("MQTT 订阅失败: " + options_.userName + " (代码 " + std::to_string(rc) + ")");
  }

  static std::string Hex(int v) {
    static const char* digits = "0123456789abcdef";
    return std::string{digits[(v >> 4) & 0xf], digits[v & 0xf]};
  }

  // The outcome of one subscription: empty `refusal` for success. The first decides Start; a
  // later refusal is logged and tried again after subscribeRetry.
  void Settle(const std::string& refusal) {
    if (!refusal.empty()) ++refusals_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!firstOutcome_) {
        firstOutcome_ = refusal.empty() ? common::Status::OK() : common::Status::Error(refusal);
        settled_.notify_all();
        return;
      }
    }
    if (refusal.empty() || stopping_) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.subscribeRetry).count();
    common::LogLine(refusal + "，" + std::to_string(seconds) + " 秒后重试");
    ScheduleRetry();
  }

  // One retry waits at a time; a reconnection meanwhile subscribes on its own anyway.
  void ScheduleRetry() {
    if (retryPending_.exchange(true)) return;
    std::weak_ptr<Session> weak = weak_from_this();
    const auto wait = options_.subscribeRetry;
    const bool started = common::spawn([weak, wait] {
      common::Clock::sleep_for(wait);
      auto self = weak.lock();
      if (!self) return;
      self->retryPending_ = false;
      if (self->connected_) self->Subscribe();
    });
    if (!started) {
      retryPending_ = false;
      common::LogLine("MQTT 订阅重试未能排期，等下次重连时再订阅");
    }
  }

  const MqttLinkOptions options_;  // written once at construction
  common::Chan<std::string>& inbox_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> retryPending_{false};
  std::atomic<std::uint64_t> connections_{0}, received_{0}, oversize_{0}, refusals_{0};
  std::mutex mu_;
  std::condition_variable settled_;
  std::optional<common::Status> firstOutcome_;  // guarded by mu_
  // Last, so it goes first: no handler runs once the members it uses are gone.
  mqtt::async_client client_;
};

MqttLinkOptions MqttOptionsFromSettings(const model::MQTTModel& mqtt) {
  MqttLinkOptions o;
  o.userName = mqtt.UserName;
  o.password = mqtt.UserPwd;
  if (!mqtt.Host.empty()) o.host = mqtt.Host;
  if (mqtt.Port != 0) o.port = mqtt.Port;
  return o;
}

common::Status ValidateMqttOptions(const MqttLinkOptions& o) {
  if (o.userName.find_first_of("+#") != std::string::npos)
    return common::Status::Error("MQTT 用户名不能含有通配符 + 或 #（会订阅到其他账号的主题）: " + o.userName);
  if (!PlainHost(o.host)) return common::Status::Error("MQTT Host 不是有效的主机名或地址: " + o.host);
  if (o.port < 1 || o.port > 65535) return common::Status::Error("MQTT Port 超出范围 1-65535: " + std::to_string(o.port));
  return common::Status::OK();
}

MqttLink::MqttLink(MqttLinkOptions options, common::Chan<std::string>& inbox)
    : session_(std::make_shared<Session>(std::move(options), inbox)) {}

MqttLink::~MqttLink() { session_->Stop(); }

common::Status MqttLink::Start() { return session_->Start(); }
MqttLinkStats MqttLink::Stats() const { return session_->Stats(); }
const MqttLinkOptions& MqttLink::options() const { return session_->options(); }

namespace {

// The controller's link, published once LoadMQTT made it; never destroyed.
std::atomic<MqttLink*> g_controllerLink{nullptr};

}  // namespace

void LoadMQTT() {
  const auto& mqtt = app::SettingModel.MQTT;
  if (mqtt.UserName.empty()) return;
  MqttLinkOptions options = MqttOptionsFromSettings(mqtt);
  if (auto valid = ValidateMqttOptions(options); !valid.ok()) app::FatalExit(valid.message());
  const MqttReceivers receivers = ControllerMqttReceivers();
  if (!receivers.count(mqtt.MsgType))
    common::LogLine("MQTT.MsgType " + std::to_string(mqtt.MsgType) + " 没有接收的游戏：收到的消息将被丢弃");
  auto* link = new MqttLink(std::move(options), app::messageChan);  // lives as long as the process
  if (auto started = link->Start(); !started.ok()) app::FatalExit(started.message());
  g_controllerLink.store(link);
  MqttReceiveLoop(app::messageChan, mqtt.MsgType, receivers);
}

std::optional<MqttLinkSnapshot> ControllerMqttLink() {
  MqttLink* link = g_controllerLink.load();
  if (link == nullptr) return std::nullopt;
  return MqttLinkSnapshot{Address(link->options()), link->options().userName, link->Stats()};
}

}  // namespace logic
