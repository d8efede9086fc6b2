#include "editor/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fixtures/editor/temp_folder.h"

namespace editor {
namespace {

namespace fs = std::filesystem;

// Puts stand-in browsers on a PATH of their own; each writes its arguments to <name>.args.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  void AddBrowser(const std::string& name) {
    fs::path script = bin_ / name;
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (bin_ / (name + ".args")).string() << ".tmp'\n"
                          << "/bin/mv '" << (bin_ / (name + ".args")).string() << ".tmp' '" << (bin_ / (name + ".args")).string() << "'\n";
    ::chmod(script.c_str(), 0755);
  }

  // The arguments the stand-in was started with, one a line; "" when it was not started in time.
  std::string ArgsOf(const std::string& name, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!fs::exists(bin_ / (name + ".args")) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return editor_test::ReadFile(bin_ / (name + ".args"));
  }

  editor_test::TempFolder temp_{"editor_browser"};
  const fs::path& bin_ = temp_.path();
  std::string saved_path_;
};

TEST_F(BrowserTest, OpensAnApplicationWindowInTheFirstChromiumFound) {
  AddBrowser("google-chrome");
  AddBrowser("chromium");
  AddBrowser("xdg-open");
  ASSERT_EQ(AppWindowBrowsers().size(), 2u);
  EXPECT_EQ(fs::path(AppWindowBrowsers().front()).filename(), "chromium");

  OpenUI("http://127.0.0.1:8770/", true);
  EXPECT_EQ(ArgsOf("chromium"),
            "--app=http://127.0.0.1:8770/\n--window-size=1440,920\n--no-first-run\n--no-default-browser-check\n");
  EXPECT_FALSE(fs::exists(bin_ / "google-chrome.args"));
  EXPECT_FALSE(fs::exists(bin_ / "xdg-open.args"));
}

TEST_F(BrowserTest, FallsBackToTheDefaultBrowser) {
  AddBrowser("xdg-open");
  OpenUI("http://127.0.0.1:8770/", true);  // no Chromium installed
  EXPECT_EQ(ArgsOf("xdg-open"), "http://127.0.0.1:8770/\n");

  AddBrowser("chromium");
  fs::remove(bin_ / "xdg-open.args");
  OpenUI("http://127.0.0.1:8771/", false);  // application windows turned off
  EXPECT_EQ(ArgsOf("xdg-open"), "http://127.0.0.1:8771/\n");
  EXPECT_FALSE(fs::exists(bin_ / "chromium.args"));

  fs::remove(bin_ / "xdg-open");
  OpenBrowser("http://127.0.0.1:8772/");  // nothing can open it: logged, no crash
}

TEST_F(BrowserTest, APageThatPingsKeepsTheBrowserClosed) {
  AddBrowser("chromium");
  Heartbeat heartbeat;
  heartbeat.MarkStarted();
  std::thread late_ping([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    heartbeat.RecordPing();
  });
  auto start = std::chrono::steady_clock::now();
  OpenBrowserIfNoPage("http://127.0.0.1:8770/", true, heartbeat);
  late_ping.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(ArgsOf("chromium", std::chrono::milliseconds(300)), "");

  Heartbeat silent;
  silent.MarkStarted();
  OpenBrowserIfNoPage("http://127.0.0.1:8770/", true, silent);
  EXPECT_NE(ArgsOf("chromium"), "");
}

}  // namespace
}  // namespace editor
