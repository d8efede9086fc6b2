// The MQTT link in process against a real mosquitto with accounts and an ACL: the connection and
// subscription lines, refusals at start (bad password, no broker, a denied topic), messages
// flowing again after the broker restarts, a refusal after a reconnection retried on the clock,
// oversize payloads; and the receiving end: decoding with "解析失败", the avatar rewrite, the
// hand-off by MsgType to the receivers' tasks with its cap.
#include "controller/logic/mqtt_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.h"
#include "common/clock.h"
#include "common/task.h"
#include "controller/logic/mqtt_dispatch.h"
#include "tests/support/mosquitto.h"

using namespace std::chrono_literals;
using namespace logic;
using testsupport::MqttAccount;
using testsupport::MqttGrant;
using testsupport::Mosquitto;
using testsupport::MqttPublisher;

namespace {

const MqttAccount kRig{"rig1", "s3cret-rig"};
const MqttAccount kFrontEnd{"frontend", "s3cret-front"};

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The front end may publish anywhere but is denied its own topic; the rig reads its topic only.
std::vector<MqttGrant> RigMayRead() {
  return {{kRig.user, "read", kRig.user}, {kFrontEnd.user, "deny", kFrontEnd.user}, {kFrontEnd.user, "write", "#"}};
}

MqttLinkOptions RigOptions(const Mosquitto& broker, MqttAccount account = kRig) {
  MqttLinkOptions o;
  o.port = broker.port();
  o.userName = account.user;
  o.password = account.password;
  o.connectTimeout = 5s;
  o.subscribeWait = 5s;
  return o;
}

// ---- the receiving end ----

TEST(MqttDecode, FieldsAvatarRewriteAndUndecodablePayloads) {
  testing::internal::CaptureStdout();
  auto msg = DecodeMqttMsg(R"({"QOS":1,"Type":"gift","key":"玫瑰","Nickname":"小明","oid":"u1",)"
                           R"("Avatar":"https://p.example/100x100/a_100x100.jpg","RelayModels":[{"Frequency":3}]})");
  auto empty = DecodeMqttMsg("not json at all");
  auto wrongType = DecodeMqttMsg(R"({"type":5,"key":"k","Avatar":"x100x1000"})");
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(msg.qos, 1);
  EXPECT_EQ(msg.type, "gift");
  EXPECT_EQ(msg.key, "玫瑰");
  EXPECT_EQ(msg.Nickname, "小明");
  EXPECT_EQ(msg.oid, "u1");
  EXPECT_EQ(msg.Avatar, "https://p.example/200x200/a_200x200.jpg");
  ASSERT_EQ(msg.RelayModels.size(), 1u);
  EXPECT_EQ(msg.RelayModels[0].Frequency, 3);

  EXPECT_TRUE(empty.type.empty() && empty.key.empty() && empty.oid.empty() && empty.RelayModels.empty());
  // A field of the wrong type costs that field only; the rest is applied.
  EXPECT_TRUE(wrongType.type.empty());
  EXPECT_EQ(wrongType.key, "k");
  EXPECT_EQ(wrongType.Avatar, "x200x2000");
  size_t failures = 0;
  for (auto at = out.find("解析失败"); at != std::string::npos; at = out.find("解析失败", at + 1)) ++failures;
  EXPECT_EQ(failures, 2u) << out;
}

TEST(MqttHandOff, ReceiverByTypeInATaskOfItsOwnOthersDropped) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::thread::id receiverThread;
  MqttReceivers receivers;
  receivers[kMqttPointsGame] = [&](model::MqttMsgModel m) {
    std::lock_guard lock(mu);
    got.push_back(m.key);
    receiverThread = std::this_thread::get_id();
    cv.notify_all();
  };
  model::MqttMsgModel msg;
  msg.key = "k1";
  EXPECT_TRUE(HandOffMqttMsg(msg, kMqttPointsGame, receivers));
  for (std::int64_t other : {0, 1, 3, 4, 99, -1}) EXPECT_FALSE(HandOffMqttMsg(msg, other, receivers)) << other;
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"k1"});
  EXPECT_NE(receiverThread, std::this_thread::get_id());
}

TEST(MqttHandOff, SlowReceiversHoldTheLoopAtTheCapAndLoseNothing) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0}, done{0};
  MqttReceivers receivers;
  receivers[kMqttPinBallGame] = [&](model::MqttMsgModel) {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    ++done;
  };
  common::Chan<std::string> inbox(100);
  const int total = static_cast<int>(kMaxMqttReceiverTasks) + 20;
  for (int i = 0; i < total; ++i) ASSERT_TRUE(inbox.try_put(R"({"type":"like"})"));
  inbox.close();
  std::thread loop([&] { MqttReceiveLoop(inbox, kMqttPinBallGame, receivers); });
  ASSERT_TRUE(Eventually([&] { return entered.load() == static_cast<int>(kMaxMqttReceiverTasks); }));
  std::this_thread::sleep_for(50ms);  // the loop must be waiting, not starting more
  EXPECT_EQ(entered.load(), static_cast<int>(kMaxMqttReceiverTasks));
  EXPECT_LE(RunningMqttReceivers(), kMaxMqttReceiverTasks);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  loop.join();
  ASSERT_TRUE(Eventually([&] { return done.load() == total; }));
  EXPECT_TRUE(Eventually([] { return RunningMqttReceivers() == 0; }));
}

// ---- options ----

TEST(MqttOptions, DefaultsAndWhatCannotMakeALink) {
  model::MQTTModel m;
  m.UserName = "rig1";
  m.UserPwd = "pw";
  auto o = MqttOptionsFromSettings(m);
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 1883);
  EXPECT_TRUE(ValidateMqttOptions(o).ok());
  m.Host = "broker.local";
  m.Port = 8883;
  o = MqttOptionsFromSettings(m);
  EXPECT_EQ(o.host, "broker.local");
  EXPECT_EQ(o.port, 8883);

  struct Case {
    std::string user, host;
    std::int64_t port;
    bool ok;
  } cases[] = {
      {"rig1", "127.0.0.1", 1883, true},   {"rig1", "::1", 1883, true},
      {"rig/+", "127.0.0.1", 1883, false}, {"#", "127.0.0.1", 1883, false},
      {"a+b", "127.0.0.1", 1883, false},   {"rig1", "ssl://evil:1/x", 1883, false},
      {"rig1", "h o", 1883, false},        {"rig1", "127.0.0.1", 0, false},
      {"rig1", "127.0.0.1", -5, false},    {"rig1", "127.0.0.1", 70000, false},
  };
  for (const auto& c : cases) {
    MqttLinkOptions x;
    x.userName = c.user;
    x.host = c.host;
    x.port = c.port;
    auto s = ValidateMqttOptions(x);
    EXPECT_EQ(s.ok(), c.ok) << c.user << " " << c.host << " " << c.port << ": " << s.message();
    if (c.user.find_first_of("+#") != std::string::npos) EXPECT_NE(s.message().find("通配符"), std::string::npos);
  }
}

// ---- against a real broker ----

class MqttBrokerTest : public testing::Test {
 protected:
  void SetUp() override {
    broker_ = std::make_unique<Mosquitto>(std::vector<MqttAccount>{kRig, kFrontEnd}, RigMayRead());
    ASSERT_TRUE(broker_->Running()) << broker_->Log();
  }
  void TearDown() override { inbox_.close(); }

  std::unique_ptr<Mosquitto> broker_;
  common::Chan<std::string> inbox_{100};
};

TEST_F(MqttBrokerTest, ConnectsSubscribesAndDeliversToTheReceiver) {
  testing::internal::CaptureStdout();
  auto link = std::make_unique<MqttLink>(RigOptions(*broker_), inbox_);
  auto started = link->Start();
  ASSERT_TRUE(started.ok()) << started.message() << broker_->Log();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<model::MqttMsgModel> got;
  MqttReceivers receivers;
  receivers[kMqttPointsGame] = [&](model::MqttMsgModel m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
    cv.notify_all();
  };
  std::thread loop([&] { MqttReceiveLoop(inbox_, kMqttPointsGame, receivers); });

  MqttPublisher front(broker_->port(), kFrontEnd);
  ASSERT_TRUE(front.Publish(kRig.user, R"({"type":"gift","key":"玫瑰","oid":"u9","Nickname":"阿九",)"
                                       R"("Avatar":"https://img/100x100/u9.jpeg","RelayModels":[{"Frequency":2}]})"));
  ASSERT_TRUE(front.Publish(kRig.user, "<<garbage>>"));
  ASSERT_TRUE(front.Publish("someone-else", R"({"type":"gift"})"));  // another account's topic
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 2; }));
  }
  inbox_.close();
  loop.join();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find("连接成功"), std::string::npos) << out;
  EXPECT_NE(out.find("已订阅主题: rig1"), std::string::npos) << out;
  EXPECT_LT(out.find("连接成功"), out.find("已订阅主题: rig1"));
  EXPECT_NE(out.find("解析失败"), std::string::npos);
  EXPECT_EQ(out.find(kRig.password), std::string::npos);
  // In order through one loop, each in its own task: either order is allowed at the receivers.
  std::lock_guard lock(mu);
  const auto& gift = got[0].type == "gift" ? got[0] : got[1];
  const auto& garbage = got[0].type == "gift" ? got[1] : got[0];
  EXPECT_EQ(gift.Avatar, "https://img/200x200/u9.jpeg");
  EXPECT_EQ(gift.oid, "u9");
  EXPECT_EQ(gift.RelayModels.at(0).Frequency, 2);
  EXPECT_TRUE(garbage.type.empty() && garbage.oid.empty());
  EXPECT_EQ(link->Stats().received, 2u);
}

TEST_F(MqttBrokerTest, StartFailsOnBadPasswordMissingBrokerAndDeniedTopic) {
  {
    MqttLink link(RigOptions(*broker_, {kRig.user, "wrong-password"}), inbox_);
    auto s = link.Start();
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("MQTT 连接失败"), std::string::npos) << s.message();
    EXPECT_EQ(s.message().find("wrong-password"), std::string::npos);
  }
  {
    Mosquitto refusing({kRig}, RigMayRead(), /*refuseSubscriptions=*/true);
    ASSERT_TRUE(refusing.Running()) << refusing.Log();
    MqttLink link(RigOptions(refusing), inbox_);
    auto s = link.Start();
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("订阅被拒绝"), std::string::npos) << s.message();
    EXPECT_EQ(link.Stats().refusals, 1u);
  }
  broker_->Stop();
  {
    MqttLink link(RigOptions(*broker_), inbox_);
    auto s = link.Start();
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("MQTT 连接失败 127.0.0.1:" + std::to_string(broker_->port())), std::string::npos)
        << s.message();
  }
}

TEST_F(MqttBrokerTest, MessagesFlowAgainAfterTheBrokerRestarts) {
  testing::internal::CaptureStdout();
  MqttLinkOptions options = RigOptions(*broker_);
  MqttLink link(options, inbox_);
  ASSERT_TRUE(link.Start().ok());
  {
    MqttPublisher front(broker_->port(), kFrontEnd, "before");
    ASSERT_TRUE(front.Publish(kRig.user, R"({"key":"before"})"));
  }
  auto first = inbox_.take_for(5s);
  ASSERT_TRUE(first.has_value());

  broker_->Stop();
  ASSERT_TRUE(Eventually([&] { return !link.Stats().connected; }));
  ASSERT_TRUE(broker_->Start());
  // The link reconnects on its own (1 s after the loss) and must subscribe again: the clean
  // session forgot the topic.
  ASSERT_TRUE(Eventually([&] { return link.Stats().subscribed && link.Stats().connections == 2; }, 15s))
      << broker_->Log();
  {
    MqttPublisher front(broker_->port(), kFrontEnd, "after");
    ASSERT_TRUE(front.Publish(kRig.user, R"({"key":"after"})"));
  }
  auto second = inbox_.take_for(5s);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(second.has_value()) << out;
  EXPECT_NE(second->find("after"), std::string::npos);
  EXPECT_NE(out.find("连接丢失: "), std::string::npos) << out;
  size_t subscribed = 0;
  for (auto at = out.find("已订阅主题: rig1"); at != std::string::npos; at = out.find("已订阅主题: rig1", at + 1)) ++subscribed;
  EXPECT_EQ(subscribed, 2u) << out;
}

TEST_F(MqttBrokerTest, RefusalAfterReconnectIsLoggedAndRetriedOnTheClock) {
  struct ManualClock {
    ManualClock() { common::Clock::SetManual(); }
    ~ManualClock() { common::Clock::set_speed(1); }
  } manual;
  MqttLink link(RigOptions(*broker_), inbox_);
  ASSERT_TRUE(link.Start().ok());

  testing::internal::CaptureStderr();
  broker_->Stop();
  broker_->RefuseSubscriptions(true);
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(Eventually([&] { return link.Stats().connections == 2 && link.Stats().refusals == 1; }, 15s))
      << broker_->Log();
  EXPECT_FALSE(link.Stats().subscribed);
  // The retry waits on the clock; nothing is asked before it is due.
  ASSERT_TRUE(common::Clock::AwaitWaiters(1));
  common::Clock::Advance(std::chrono::seconds(29));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(link.Stats().refusals, 1u);
  common::Clock::Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return link.Stats().refusals == 2; })) << broker_->Log();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MQTT 订阅被拒绝: rig1"), std::string::npos) << err;
  EXPECT_NE(err.find("30 秒后重试"), std::string::npos) << err;

  // A broker that lets it subscribe again brings the messages back.
  broker_->Stop();
  broker_->RefuseSubscriptions(false);
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(Eventually([&] { return link.Stats().subscribed; }, 15s)) << broker_->Log();
  MqttPublisher front(broker_->port(), kFrontEnd);
  ASSERT_TRUE(front.Publish(kRig.user, R"({"key":"back"})"));
  std::optional<std::string> got;
  for (int i = 0; i < 500 && !got; ++i) {
    std::this_thread::sleep_for(10ms);  // take_for would wait on the stopped clock
    got = inbox_.try_take();
  }
  ASSERT_TRUE(got.has_value());
}

TEST_F(MqttBrokerTest, OversizePayloadsAreDroppedBeforeTheInbox) {
  MqttLinkOptions options = RigOptions(*broker_);
  options.maxPayload = 1024;
  MqttLink link(options, inbox_);
  ASSERT_TRUE(link.Start().ok());
  testing::internal::CaptureStderr();
  MqttPublisher front(broker_->port(), kFrontEnd);
  ASSERT_TRUE(front.Publish(kRig.user, std::string(4096, 'x')));
  ASSERT_TRUE(front.Publish(kRig.user, R"({"key":"small"})"));
  auto got = inbox_.take_for(5s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("small"), std::string::npos);
  EXPECT_EQ(inbox_.size(), 0u);
  EXPECT_EQ(link.Stats().oversize, 1u);
  EXPECT_NE(err.find("MQTT 消息过大"), std::string::npos) << err;
}

}  // namespace
