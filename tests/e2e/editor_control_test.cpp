// Starting and stopping the controller from the editor, with a stand-in controller binary.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>

#include "tests/fixtures/editor/cuedesk_process.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace json = boost::json;
using editor_test::Cuedesk;
using editor_test::Http;

bool Alive(pid_t pid) {
  // A zombie still answers kill(); its state letter in /proc tells it apart.
  std::string stat = editor_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// The stand-in's report of how it was started, as key -> value.
std::map<std::string, std::string> StandInReport(const fs::path& folder) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!fs::exists(folder / "stand_in.txt") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::map<std::string, std::string> report;
  std::istringstream lines(editor_test::ReadFile(folder / "stand_in.txt"));
  for (std::string line; std::getline(lines, line);)
    if (size_t eq = line.find('='); eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  return report;
}

class EditorControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    editor_ = std::make_unique<Cuedesk>(folder_.path(), std::vector<std::string>{"-no-browser", "-addr", "127.0.0.1:0"});
    ASSERT_NE(editor_->port(), 0) << editor_->Log();
  }
  // A test that failed half-way may have left a controller running in the folder.
  void TearDown() override {
    if (editor_ && editor_->port()) Http(editor_->port(), http::verb::post, "/api/stop-main");
  }
  json::value Post(const std::string& target, int expected_status = 200) {
    auto answer = Http(editor_->port(), http::verb::post, target);
    EXPECT_EQ(answer.status, expected_status) << target << ": " << answer.body;
    return json::parse(answer.body);
  }
  void InstallStandIn() {
    fs::path stand_in = fs::path(CUEDESK_BINARY).parent_path() / "cuedesk_stand_in_main";
    ASSERT_TRUE(fs::exists(stand_in)) << stand_in;
    fs::copy_file(stand_in, folder_.path() / "main");
  }

  editor_test::TempFolder folder_{"editor_control"};
  std::unique_ptr<Cuedesk> editor_;
};

TEST_F(EditorControlTest, WithoutAControllerStartFailsAndStopReportsNothingKilled) {
  json::value failed = Post("/api/start-main", 500);
  EXPECT_EQ(std::string(failed.at("error").as_string()), "未找到 " + (folder_.path() / "main").string());

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Post("/api/stop-main"), json::parse(R"({"ok":true,"killed":false})"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  EXPECT_EQ(Http(editor_->port(), http::verb::get, "/api/start-main").status, 405);
  EXPECT_FALSE(fs::exists(folder_.path() / "stand_in.txt"));
}

TEST_F(EditorControlTest, StartsDetachedRestartsAndStopsTheWholeTree) {
  InstallStandIn();
  json::value first = Post("/api/start-main");
  EXPECT_EQ(first.at("ok"), true);
  EXPECT_EQ(first.at("killed"), false);
  auto report = StandInReport(folder_.path());
  ASSERT_EQ(report["pid"], std::to_string(first.at("pid").to_number<long>()));
  EXPECT_EQ(report["cwd"], folder_.path().string());
  EXPECT_EQ(report["args"], "0");
  EXPECT_EQ(report["stdout_null"], "1");
  EXPECT_EQ(report["fds"], "0,1,2") << "the editor's sockets and files leaked into the controller";
  pid_t first_pid = std::stoi(report["pid"]), first_child = std::stoi(report["child"]);
  ASSERT_TRUE(Alive(first_pid));
  ASSERT_TRUE(Alive(first_child));

  // A second start replaces the running controller.
  fs::remove(folder_.path() / "stand_in.txt");
  json::value second = Post("/api/start-main");
  EXPECT_EQ(second.at("killed"), true);
  report = StandInReport(folder_.path());
  ASSERT_EQ(report["pid"], std::to_string(second.at("pid").to_number<long>()));
  EXPECT_NE(report["pid"], std::to_string(first_pid));
  EXPECT_FALSE(Alive(first_pid));
  EXPECT_FALSE(Alive(first_child));

  pid_t second_pid = std::stoi(report["pid"]), second_child = std::stoi(report["child"]);
  EXPECT_EQ(Post("/api/stop-main"), json::parse(R"({"ok":true,"killed":true})"));
  EXPECT_FALSE(Alive(second_pid));
  EXPECT_FALSE(Alive(second_child));
  EXPECT_EQ(Post("/api/stop-main").at("killed"), false);
}

// A port that was free a moment ago, for tests that must reuse one address.
std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

TEST_F(EditorControlTest, AnEditorKilledWhileTheControllerRunsCanBeStartedAgainOnItsAddress) {
  InstallStandIn();
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  auto first = std::make_unique<Cuedesk>(folder_.path(), std::vector<std::string>{"-no-browser", "-addr", address});
  ASSERT_NE(first->port(), 0) << first->Log();
  ASSERT_EQ(Http(first->port(), http::verb::post, "/api/start-main").status, 200);
  ASSERT_FALSE(StandInReport(folder_.path()).empty());
  first.reset();  // killed, as when its console window is closed

  Cuedesk second(folder_.path(), {"-no-browser", "-addr", address});
  ASSERT_NE(second.port(), 0) << "the controller kept the editor's address\n" << second.Log();
  EXPECT_EQ(Http(second.port(), http::verb::get, "/api/ping").status, 204);
  EXPECT_EQ(json::parse(Http(second.port(), http::verb::post, "/api/stop-main").body).at("killed"), true);
}

}  // namespace
