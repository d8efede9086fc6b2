// The real controller started in a folder of its own: configuration messages, staying up, the
// diagnostic listener and the event log folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "tests/support/process.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

using testsupport::kDiagnosticPort;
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

// The page names the process that serves it: a test must judge its own controller, not whatever
// else answers on the fixed port.
std::string PageOf(const ChildProcess& main) {
  auto page = testsupport::HttpGet(kDiagnosticPort, "/debug/pprof/");
  std::string own = "<th>process id</th><td>" + std::to_string(main.pid()) + "</td>";
  return page.status == 200 && page.body.find(own) != std::string::npos ? page.body : "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every test starts a controller on the fixed ports; another program holding them fails it at once.
class ControllerStartup : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
  }
};

}  // namespace

TEST_F(ControllerStartup, EmptyFolderReportsMissingFileAndStaysUp) {
  fs::path dir = testsupport::FreshDir("main_empty");
  ChildProcess main(MAIN_BINARY, {}, dir);
  ASSERT_TRUE(main.WaitForStdout(kMissing));
  ASSERT_TRUE(testsupport::WaitForPort(kDiagnosticPort));
  std::string page = PageOf(main);
  ASSERT_FALSE(page.empty()) << "the diagnostics page is not this controller's";
  EXPECT_NE(page.find("Chanwebsokemsg</td><td>0</td><td>100"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir / "Log" / "Factory"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(main.Running());
  EXPECT_EQ(main.Stdout().find(kBad), std::string::npos);
  EXPECT_EQ(main.Stderr().find("liveData.json"), std::string::npos) << "the missing file is reported once, on stdout";
}

TEST_F(ControllerStartup, OversizeConfigurationIsReportedAndTheControllerStaysUp) {
  fs::path dir = testsupport::FreshDir("main_big");
  testsupport::WriteFile(dir / "liveData.json", R"({"LoopedVoicePlayback":")" + std::string(2000000, 'a') + "\"}");
  ChildProcess main(MAIN_BINARY, {}, dir);
  ASSERT_TRUE(main.WaitForStdout(kBad));
  ASSERT_TRUE(testsupport::WaitForPort(kDiagnosticPort));
  EXPECT_TRUE(main.Running());
}

// The first run on a machine without a sound card: the synthesiser's screen of audio errors stays
// out of the controller's output, which gets one line saying speech failed and why.
TEST_F(ControllerStartup, WithoutASoundCardSpeechFailureIsOneLogLine) {
  fs::path dir = testsupport::FreshDir("main_speech");
  fs::create_directories(dir / "speech");
  testsupport::WriteFile(dir / "liveData.json", R"({"LoopedVoicePlayback":"欢迎来到直播间"})");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (std::string(SOURCE_DIR) + "/tests/support/speech:" + path).c_str(), 1);
  ::setenv("ESPEAK_STANDIN_DIR", (dir / "speech").c_str(), 1);
  ::setenv("ESPEAK_STANDIN_NOISE", "1", 1);
  ChildProcess main(MAIN_BINARY, {}, dir);
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("ESPEAK_STANDIN_NOISE");
  ::unsetenv("ESPEAK_STANDIN_DIR");

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (main.Stderr().find("speech failed") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(testsupport::WaitForPort(kDiagnosticPort));
  std::vector<std::string> speech_lines;
  for (const auto& line : Lines(main.Stdout() + main.Stderr())) {
    EXPECT_NE(line.rfind("ALSA lib", 0), 0u) << "the synthesiser's noise reached the output: " << line;
    if (line.find("speech") != std::string::npos || line.find("error: No such file") != std::string::npos) {
      speech_lines.push_back(line);
    }
  }
  ASSERT_EQ(speech_lines.size(), 1u) << main.Stderr();
  EXPECT_NE(speech_lines[0].find("speech failed: espeak-ng reported: "), std::string::npos) << speech_lines[0];
  EXPECT_TRUE(main.Running());
}

TEST_F(ControllerStartup, LowerCaseKeysConfigureTheSameAsListedKeys) {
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
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    ChildProcess main(MAIN_BINARY, {}, dir);
    ASSERT_TRUE(testsupport::WaitForPort(kDiagnosticPort));
    ASSERT_FALSE(PageOf(main).empty()) << "the diagnostics page is not this controller's";
    sections[i++] = ConfigurationSection();
    EXPECT_EQ(main.Stdout().find(kBad), std::string::npos) << text;
    main.Kill();  // waits for the exit, which frees the fixed ports for the next controller
  }
  EXPECT_NE(sections[0].find("serial key linkages</th><td>2<"), std::string::npos) << sections[0];
  EXPECT_EQ(sections[0], sections[1]);
}
