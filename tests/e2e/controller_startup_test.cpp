// The real controller started in a folder of its own: configuration messages, staying up, the
// diagnostic listener and the event log folder.
#include <gtest/gtest.h>

#include "tests/support/process.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kDiagnosticPort = 10888;
const std::string kMissing = "文件 liveData.json 不存在 ，请联系技术联系";
const std::string kBad = "liveData.json 文件配置有错";

// The configuration section of the diagnostics page, once the controller has loaded its file
// (the listener starts answering before the load).
std::string ConfigurationSection() {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string section;
  do {
    auto page = testsupport::HttpGet(kDiagnosticPort, "/debug/pprof/").body;
    auto from = page.find("<h2>configuration</h2>");
    auto to = page.find("<h2>queues</h2>");
    section = from == std::string::npos || to == std::string::npos ? "" : page.substr(from, to - from);
    if (!section.empty() && section.find("loading") == std::string::npos) return section;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return section;
}

}  // namespace

TEST(ControllerStartup, EmptyFolderReportsMissingFileAndStaysUp) {
  fs::path dir = testsupport::FreshDir("main_empty");
  ChildProcess main(MAIN_BINARY, {}, dir);
  ASSERT_TRUE(main.WaitForStdout(kMissing));
  ASSERT_TRUE(testsupport::WaitForPort(kDiagnosticPort));
  auto page = testsupport::HttpGet(kDiagnosticPort, "/debug/pprof/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("Chanwebsokemsg</td><td>0</td><td>100"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir / "Log" / "Factory"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(main.Running());
  EXPECT_EQ(main.Stdout().find(kBad), std::string::npos);
}

TEST(ControllerStartup, OversizeConfigurationIsReportedAndTheControllerStaysUp) {
  fs::path dir = testsupport::FreshDir("main_big");
  testsupport::WriteFile(dir / "liveData.json", R"({"LoopedVoicePlayback":")" + std::string(2000000, 'a') + "\"}");
  ChildProcess main(MAIN_BINARY, {}, dir);
  ASSERT_TRUE(main.WaitForStdout(kBad));
  ASSERT_TRUE(testsupport::WaitForPort(kDiagnosticPort));
  EXPECT_TRUE(main.Running());
}

TEST(ControllerStartup, LowerCaseKeysConfigureTheSameAsListedKeys) {
  const std::string listed = R"({"SerialSettings":[{"SerialPortNumber":"","KeyBoardLinkages":[{"Key":"A"},{"Key":"B"}]}],
    "WebSoketType":1,"WebSoketLiveDatas":[{"Path":"","MsgType":7}],"TimedExecutions":[{"TimeInterval":0,"Key":"A"}]})";
  std::string lower = listed;
  for (const char* key : {"SerialSettings", "SerialPortNumber", "KeyBoardLinkages", "WebSoketType", "WebSoketLiveDatas",
                          "TimedExecutions", "TimeInterval", "MsgType", "Path", "Key\""}) {
    std::string k(key), l = k;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto pos = lower.find("\"" + k); pos != std::string::npos; pos = lower.find("\"" + k, pos + 1)) lower.replace(pos + 1, k.size(), l);
  }
  ASSERT_NE(lower, listed);
  std::string sections[2];
  int i = 0;
  for (const std::string& text : {listed, lower}) {
    fs::path dir = testsupport::FreshDir("main_keys");
    testsupport::WriteFile(dir / "liveData.json", text);
    ChildProcess main(MAIN_BINARY, {}, dir);
    ASSERT_TRUE(testsupport::WaitForPort(kDiagnosticPort));
    sections[i++] = ConfigurationSection();
    EXPECT_EQ(main.Stdout().find(kBad), std::string::npos) << text;
    main.Kill();
    std::this_thread::sleep_for(100ms);  // the next controller needs the fixed ports
  }
  EXPECT_NE(sections[0].find("serial key linkages</th><td>2<"), std::string::npos) << sections[0];
  EXPECT_EQ(sections[0], sections[1]);
}
