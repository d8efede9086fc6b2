// The MQTT link through the real controller and a real mosquitto: connected and subscribed lines,
// a front end's gift joining the pinball queue on an overlay with the larger avatar, garbage and
// oversize payloads changing nothing, the diagnostics page showing the link but never the
// password; and every failure at start (bad password, no broker, a refused subscription, a
// wildcard user name) ending the controller with status 1 and a line that says why.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::MqttAccount;
using testsupport::Mosquitto;
using testsupport::MqttPublisher;
namespace fs = std::filesystem;

namespace {

const MqttAccount kRig{"rig1", "pw-never-shown-42"};
const MqttAccount kFrontEnd{"frontend", "front-pw"};

std::vector<testsupport::MqttGrant> Grants() {
  return {{kRig.user, "read", kRig.user}, {kFrontEnd.user, "write", "#"}};
}

std::string Config(const std::string& user, const std::string& password, std::uint16_t port) {
  return R"({"MQTT":{"UserName":")" + user + R"(","UserPwd":")" + password + R"(","Host":"127.0.0.1","Port":)" +
         std::to_string(port) + R"(,"MsgType":4,
      "PinBallGame":{"RegistrationMsgs":[{"Type":"gift","Key":"玫瑰","ExcKey":{"Score":10}}]}}})";
}

class MqttMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_mqtt");
    broker_ = std::make_unique<Mosquitto>(std::vector<MqttAccount>{kRig, kFrontEnd}, Grants());
    ASSERT_TRUE(broker_->Running()) << broker_->Log();
  }
  void TearDown() override {
    if (main_) {
      EXPECT_EQ(main_->Stderr().find("Sanitizer"), std::string::npos) << main_->Stderr();
    }
    overlay_.reset();
    main_.reset();
    broker_.reset();
    fs::remove_all(dir_);
  }
  void Start(const std::string& config) {
    testsupport::WriteFile(dir_ / "liveData.json", config);
    fs::create_directories(dir_ / "speech");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (std::string(SOURCE_DIR) + "/tests/support/speech:" + path).c_str(), 1);
    ::setenv("ESPEAK_STANDIN_DIR", (dir_ / "speech").c_str(), 1);
    main_ = std::make_unique<ChildProcess>(MAIN_BINARY, std::vector<std::string>{}, dir_);
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("ESPEAK_STANDIN_DIR");
  }
  // The exit status once the controller ended on its own, or -1 when it is still running.
  int ExitStatusWithin(std::chrono::milliseconds limit) {
    overlay_test::WaitUntil([&] { return !main_->Running(); }, limit);
    if (main_->Running()) return -1;
    return WIFEXITED(main_->ExitStatus()) ? WEXITSTATUS(main_->ExitStatus()) : -1;
  }
  // The next overlay message of `msgType` (others are skipped), or "(nothing)".
  std::string Next(int msgType) {
    const std::string head = R"({"MsgType":)" + std::to_string(msgType) + ",";
    for (auto m = overlay_->Next(10s); m; m = overlay_->Next(10s))
      if (m->text.rfind(head, 0) == 0) return m->text;
    return "(nothing)";
  }

  fs::path dir_;
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<ChildProcess> main_;
  std::unique_ptr<overlay_test::OverlayClient> overlay_;
};

TEST_F(MqttMain, AFrontEndsGiftJoinsThePinballQueueAndThePasswordStaysHidden) {
  Start(Config(kRig.user, kRig.password, broker_->port()));
  ASSERT_TRUE(main_->WaitForStdout("已订阅主题: rig1")) << main_->Stdout() << main_->Stderr() << broker_->Log();
  EXPECT_LT(main_->Stdout().find("连接成功"), main_->Stdout().find("已订阅主题: rig1"));
  ASSERT_TRUE(testsupport::WaitForPort(testsupport::kOverlayPort)) << main_->Stderr();
  overlay_ = std::make_unique<overlay_test::OverlayClient>("127.0.0.1", testsupport::kOverlayPort);

  MqttPublisher front(broker_->port(), kFrontEnd);
  ASSERT_TRUE(front.Publish(kRig.user, "not json"));
  ASSERT_TRUE(front.Publish(kRig.user, std::string(200 * 1024, '{')));
  ASSERT_TRUE(front.Publish(kRig.user, R"({"type":"gift","key":"玫瑰","oid":"v1","Nickname":"小远",)"
                                       R"("Avatar":"https://img.example/100x100/v1.jpeg","RelayModels":[{"Frequency":3}]})"));
  const std::string entry = Next(2);
  EXPECT_NE(entry.find(R"("Oid":"v1")"), std::string::npos) << entry;
  EXPECT_NE(entry.find(R"("CurScore":30)"), std::string::npos) << entry;
  EXPECT_NE(entry.find("https://img.example/200x200/v1.jpeg"), std::string::npos) << entry;
  EXPECT_TRUE(main_->WaitForStdout("解析失败"));
  EXPECT_TRUE(main_->WaitForStderr("MQTT 消息过大"));

  auto page = testsupport::HttpGet(testsupport::kDiagnosticPort, "/debug/pprof/");
  EXPECT_NE(page.body.find("127.0.0.1:" + std::to_string(broker_->port())), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("subscribed"), std::string::npos);
  // The broker's restart is ridden out: messages flow again.
  broker_->Stop();
  ASSERT_TRUE(main_->WaitForStdout("连接丢失: "));
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(overlay_test::WaitUntil(
      [&] {
        std::string out = main_->Stdout();
        return out.find("已订阅主题: rig1") != out.rfind("已订阅主题: rig1");
      },
      15s))
      << main_->Stdout();
  MqttPublisher again(broker_->port(), kFrontEnd, "again");
  ASSERT_TRUE(again.Publish(kRig.user, R"({"type":"gift","key":"玫瑰","oid":"v2","RelayModels":[{"Frequency":1}]})"));
  const std::string second = Next(2);
  EXPECT_NE(second.find(R"("Oid":"v2")"), std::string::npos) << second;

  ASSERT_TRUE(main_->Running());
  for (const std::string& seen : {main_->Stdout(), main_->Stderr(), page.body})
    EXPECT_EQ(seen.find(kRig.password), std::string::npos) << seen;
}

TEST_F(MqttMain, EveryFailureAtStartEndsTheControllerWithStatusOne) {
  Mosquitto refusing({kRig}, Grants(), /*refuseSubscriptions=*/true);
  ASSERT_TRUE(refusing.Running()) << refusing.Log();
  const std::uint16_t nobody = testsupport::FreeTcpPort();
  struct Case {
    std::string what, config, line;
  } cases[] = {
      {"bad password", Config(kRig.user, "wrong", broker_->port()), "MQTT 连接失败"},
      {"no broker", Config(kRig.user, kRig.password, nobody), "MQTT 连接失败 127.0.0.1:" + std::to_string(nobody)},
      {"refused subscription", Config(kRig.user, kRig.password, refusing.port()), "MQTT 订阅被拒绝: rig1"},
      {"wildcard user name", Config("rig/#", kRig.password, broker_->port()), "通配符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.config);
    EXPECT_EQ(ExitStatusWithin(15s), 1) << main_->Stdout() << main_->Stderr();
    EXPECT_NE(main_->Stderr().find(c.line), std::string::npos) << main_->Stderr();
    EXPECT_EQ(main_->Stdout().find("已订阅主题"), std::string::npos);
    EXPECT_EQ(main_->Stderr().find(kRig.password), std::string::npos);
    main_.reset();
    ASSERT_TRUE(overlay_test::WaitUntil([] { return testsupport::ControllerPortsTaken().empty(); }, 5s));
  }
}

TEST_F(MqttMain, WithoutAUserNameTheLinkStaysOff) {
  Start(R"({"MQTT":{"UserName":"","MsgType":4,"Port":1}})");
  ASSERT_TRUE(testsupport::WaitForPort(testsupport::kDiagnosticPort)) << main_->Stderr();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(main_->Running());
  EXPECT_EQ(main_->Stdout().find("连接"), std::string::npos) << main_->Stdout();
  EXPECT_EQ(main_->Stderr().find("MQTT"), std::string::npos) << main_->Stderr();
}

}  // namespace
