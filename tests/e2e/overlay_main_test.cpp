// The overlay server inside the real controller: "/ws" answers on the overlay port and on the
// diagnostic port, local overlays' commands reach the queue game, foreign pages' do not, and a
// crowd of overlays leaves the process's tasks where they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/unit/controller/overlay_test_client.h"

namespace {

using namespace overlay_test;
namespace http = beast::http;

constexpr unsigned short kOverlayPort = 7777;
constexpr unsigned short kDiagnosticPort = 10888;

bool Listening(unsigned short port) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// The controller started in a fresh folder, its standard output and error collected.
class Controller {
 public:
  Controller() : dir_(std::filesystem::temp_directory_path() / ("overlay_e2e_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execl(MAIN_BINARY, MAIN_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Collect(fd, stdout_); });
    readers_.emplace_back([this, fd = err[0]] { Collect(fd, stderr_); });
  }
  ~Controller() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    for (auto& t : readers_) t.join();
    std::filesystem::remove_all(dir_);
  }

  std::string Out() { return Snapshot(stdout_); }
  std::string Err() { return Snapshot(stderr_); }
  bool WaitOut(const std::string& text) { return WaitUntil([&] { return Out().find(text) != std::string::npos; }); }
  bool WaitErr(const std::string& text) { return WaitUntil([&] { return Err().find(text) != std::string::npos; }); }

 private:
  void Collect(int fd, std::string& into) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard<std::mutex> lock(mu_);
      into.append(buf, n);
    }
    close(fd);
  }
  std::string Snapshot(const std::string& of) {
    std::lock_guard<std::mutex> lock(mu_);
    return of;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::mutex mu_;
  std::string stdout_, stderr_;  // guarded by mu_
  std::vector<std::thread> readers_;
};

class OverlayMain : public testing::Test {
 protected:
  void SetUp() override {
    // The controller's ports are fixed: wait for any other controller on this machine to finish.
    ASSERT_TRUE(WaitUntil([] { return !Listening(kOverlayPort) && !Listening(kDiagnosticPort); }, Millis(120000)))
        << "ports " << kOverlayPort << "/" << kDiagnosticPort << " stay taken";
    controller_ = std::make_unique<Controller>();
    ASSERT_TRUE(WaitUntil([] { return Listening(kOverlayPort) && Listening(kDiagnosticPort); }, Millis(15000)))
        << controller_->Err();
  }
  void TearDown() override {
    // In sanitizer builds the controller reports races and memory errors on its standard error.
    EXPECT_EQ(controller_->Err().find("Sanitizer"), std::string::npos) << controller_->Err();
    controller_.reset();
  }

  std::unique_ptr<Controller> controller_;
};

std::string AdminLog(const std::string& record) { return "QueuingGameplayAdminMsg " + record; }

TEST_F(OverlayMain, AnswersOnBothPortsAndRunsOnlyLocalCommands) {
  OverlayClient overlay("127.0.0.1", kOverlayPort);
  ASSERT_TRUE(controller_->WaitOut("1\n"));
  OverlayClient debug_port("127.0.0.1", kDiagnosticPort, "http://localhost:8080");
  ASSERT_TRUE(controller_->WaitOut("1\n2\n"));

  ASSERT_FALSE(overlay.Send(R"({"DataType":1,"DataValue":2})"));
  EXPECT_TRUE(controller_->WaitErr(AdminLog(
      R"({"DataType":1,"DataValue":2,"Nickname":"","Avatar":"","Oid":"","Score":0,"Card":0,"OverflowCount":0})")));
  ASSERT_FALSE(debug_port.Send("next player please"));
  EXPECT_TRUE(controller_->WaitOut("解析失败\n"));
  EXPECT_TRUE(controller_->WaitErr(AdminLog(
      R"({"DataType":0,"DataValue":0,"Nickname":"","Avatar":"","Oid":"","Score":0,"Card":0,"OverflowCount":0})")));

  {
    OverlayClient foreign("127.0.0.1", kOverlayPort, "https://evil.example");
    ASSERT_FALSE(foreign.Send(R"({"DataType":7,"Oid":"u1","Score":100000})"));
    EXPECT_TRUE(controller_->WaitErr("overlay command dropped, not a local overlay"));
  }
  EXPECT_TRUE(controller_->WaitOut("关闭"));
  ASSERT_FALSE(overlay.Send(R"({"DataType":2})"));
  EXPECT_TRUE(controller_->WaitErr(AdminLog(R"({"DataType":2,)")));
  EXPECT_EQ(controller_->Err().find(R"("DataType":7)"), std::string::npos) << "a foreign command ran";
}

// One value of the diagnostics page, e.g. "running tasks".
long Diagnostic(const std::string& row) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect({asio::ip::make_address("127.0.0.1"), kDiagnosticPort});
  http::request<http::empty_body> req{http::verb::get, "/debug/pprof/", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  std::smatch m;
  std::regex pattern("<th>" + row + "</th><td>(\\d+)</td>");
  if (!std::regex_search(res.body(), m, pattern)) return -1;
  return std::stol(m[1]);
}

TEST_F(OverlayMain, CrowdOfOverlaysLeavesTheControllerAsItWas) {
  constexpr int kConnections = 500;
  ASSERT_TRUE(WaitUntil([] { return Diagnostic("running tasks") >= 0; }));
  const long tasks_before = Diagnostic("running tasks"), rss_before = Diagnostic("resident memory \\(KiB\\)");

  asio::io_context ioc;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> crowd;
  for (int i = 0; i < kConnections; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), i % 2 ? kOverlayPort : kDiagnosticPort});
    ws->handshake("127.0.0.1", "/ws");
    crowd.push_back(std::move(ws));
  }
  ASSERT_TRUE(controller_->WaitOut("\n" + std::to_string(kConnections) + "\n"));
  const long tasks_open = Diagnostic("running tasks"), rss_open = Diagnostic("resident memory \\(KiB\\)");
  for (int i = 0; i < kConnections; ++i) {
    beast::error_code ignored;
    if (i % 2) crowd[i]->close(websocket::close_code::going_away, ignored);
    else crowd[i]->next_layer().close(ignored);
  }
  crowd.clear();
  EXPECT_TRUE(WaitUntil([&] { return Diagnostic("running tasks") == tasks_before; }, Millis(20000)))
      << "running tasks " << Diagnostic("running tasks") << ", before " << tasks_before;
  std::cout << "controller: running tasks " << tasks_before << " -> " << tasks_open << " with " << kConnections
            << " overlays -> " << Diagnostic("running tasks") << "; resident KiB " << rss_before << " -> " << rss_open
            << " -> " << Diagnostic("resident memory \\(KiB\\)") << "\n";

  OverlayClient late("127.0.0.1", kOverlayPort);
  ASSERT_FALSE(late.Send(R"({"DataType":4,"Oid":"late"})"));
  EXPECT_TRUE(controller_->WaitErr(R"("DataType":4,"DataValue":0,"Nickname":"","Avatar":"","Oid":"late")"));
}

}  // namespace
