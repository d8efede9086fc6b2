// The overlay server inside the real controller: "/ws" answers on the overlay port and on the
// diagnostic port, local overlays' commands reach the queue game (logged clipped), foreign pages'
// do not, and a crowd of overlays takes no threads and leaves the process as it was.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_beast.h"
#include "tests/unit/controller/overlay_test_client.h"

namespace {

using namespace overlay_test;

constexpr unsigned short kOverlayPort = 7777;
constexpr unsigned short kDiagnosticPort = 10888;

class OverlayMain : public testing::Test {
 protected:
  void SetUp() override {
    // The controller's ports are fixed: another program holding one would answer in its place.
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("overlay_e2e");
    controller_ = std::make_unique<testsupport::ChildProcess>(MAIN_BINARY, std::vector<std::string>{}, dir_);
    ASSERT_TRUE(testsupport::WaitForPort(kOverlayPort) && testsupport::WaitForPort(kDiagnosticPort))
        << controller_->Stderr();
    // The diagnostics page names the process that serves it: make sure it is our child.
    const std::string own = "<th>process id</th><td>" + std::to_string(controller_->pid()) + "</td>";
    ASSERT_NE(testsupport::HttpGet(kDiagnosticPort, "/debug/pprof/").body.find(own), std::string::npos)
        << "another program answers on port " << kDiagnosticPort;
  }
  void TearDown() override {
    // In sanitizer builds the controller reports races and memory errors on its standard error.
    EXPECT_EQ(controller_->Stderr().find("Sanitizer"), std::string::npos) << controller_->Stderr();
    controller_.reset();
    std::filesystem::remove_all(dir_);
  }

  bool WaitOut(const std::string& text) { return controller_->WaitForStdout(text); }
  bool WaitErr(const std::string& text) {
    return WaitUntil([&] { return controller_->Stderr().find(text) != std::string::npos; }, Millis(10000));
  }

  std::filesystem::path dir_;
  std::unique_ptr<testsupport::ChildProcess> controller_;
};

std::string AdminLog(const std::string& record) { return "QueuingGameplayAdminMsg " + record; }

TEST_F(OverlayMain, AnswersOnBothPortsAndRunsOnlyLocalCommands) {
  OverlayClient overlay("127.0.0.1", kOverlayPort);
  ASSERT_TRUE(WaitOut("1\n"));
  OverlayClient debug_port("127.0.0.1", kDiagnosticPort, "http://localhost:8080");
  ASSERT_TRUE(WaitOut("1\n2\n"));

  ASSERT_FALSE(overlay.Send(R"({"DataType":1,"DataValue":2})"));
  EXPECT_TRUE(WaitErr(AdminLog(
      R"({"DataType":1,"DataValue":2,"Nickname":"","Avatar":"","Oid":"","Score":0,"Card":0,"OverflowCount":0})")));
  ASSERT_FALSE(debug_port.Send("next player please"));
  EXPECT_TRUE(WaitOut("解析失败\n"));
  EXPECT_TRUE(WaitErr(AdminLog(
      R"({"DataType":0,"DataValue":0,"Nickname":"","Avatar":"","Oid":"","Score":0,"Card":0,"OverflowCount":0})")));

  {
    OverlayClient foreign("127.0.0.1", kOverlayPort, "https://evil.example");
    ASSERT_FALSE(foreign.Send(R"({"DataType":7,"Oid":"u1","Score":100000})"));
    EXPECT_TRUE(WaitErr("overlay command dropped, not a local overlay"));
  }
  EXPECT_TRUE(WaitOut("关闭"));
  ASSERT_FALSE(overlay.Send(R"({"DataType":2})"));
  EXPECT_TRUE(WaitErr(AdminLog(R"({"DataType":2,)")));
  EXPECT_EQ(controller_->Stderr().find(AdminLog(R"({"DataType":7)")), std::string::npos) << "a foreign command ran";

  // A command runs whole, but only its start goes into the log.
  ASSERT_FALSE(overlay.Send(R"({"DataType":3,"Nickname":")" + std::string(500000, 'n') + "\"}"));
  ASSERT_TRUE(WaitErr(AdminLog(R"({"DataType":3,"DataValue":0,"Nickname":"nnnn)")));
  EXPECT_TRUE(WaitErr(" bytes)\n"));
  EXPECT_LT(controller_->Stderr().size(), 4096u) << "a command was logged whole";
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One value of the diagnostics page, e.g. "running tasks"; -1 when it cannot be read.
long Diagnostic(const std::string& row) {
  std::string page = testsupport::HttpGet(kDiagnosticPort, "/debug/pprof/").body;
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("<th>" + row + "</th><td>(\\d+)</td>"))) return -1;
  return std::stol(m[1]);
}

TEST_F(OverlayMain, CrowdOfOverlaysTakesNoThreadsAndLeavesTheControllerAsItWas) {
  constexpr int kConnections = 500;
  ASSERT_TRUE(WaitUntil([] { return Diagnostic("running tasks") >= 0; }));
  const long tasks_before = Diagnostic("running tasks"), threads_before = Diagnostic("threads");
  const long rss_before = Diagnostic("resident memory \\(KiB\\)");

  asio::io_context ioc;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> crowd;
  for (int i = 0; i < kConnections; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), i % 2 ? kOverlayPort : kDiagnosticPort});
    ws->handshake("127.0.0.1", "/ws");
    crowd.push_back(std::move(ws));
  }
  ASSERT_TRUE(WaitOut("\n" + std::to_string(kConnections) + "\n"));
  const long tasks_open = Diagnostic("running tasks"), threads_open = Diagnostic("threads");
  const long rss_open = Diagnostic("resident memory \\(KiB\\)");
  // At most as many as before: a start-up task may still have been running at the first look.
  EXPECT_LE(tasks_open, tasks_before) << "open overlays hold tasks";
  EXPECT_LE(threads_open, threads_before) << "open overlays hold threads";
  for (int i = 0; i < kConnections; ++i) {
    beast::error_code ignored;
    if (i % 2) crowd[i]->close(websocket::close_code::going_away, ignored);
    else crowd[i]->next_layer().close(ignored);
  }
  crowd.clear();
  EXPECT_TRUE(WaitUntil([&] { return Count(controller_->Stdout(), "关闭") == kConnections; }, Millis(20000)))
      << "every overlay's close is reported";
  std::cout << "controller: running tasks " << tasks_before << " -> " << tasks_open << ", threads " << threads_before
            << " -> " << threads_open << " with " << kConnections << " overlays; resident KiB " << rss_before << " -> "
            << rss_open << " -> " << Diagnostic("resident memory \\(KiB\\)") << " after they closed\n";

  OverlayClient late("127.0.0.1", kOverlayPort);
  ASSERT_FALSE(late.Send(R"({"DataType":4,"Oid":"late"})"));
  EXPECT_TRUE(WaitErr(R"("DataType":4,"DataValue":0,"Nickname":"","Avatar":"","Oid":"late")"));
}

}  // namespace
