#include "editor/browser.h"

#include <chrono>
#include <filesystem>

#include "common/clock.h"
#include "common/console.h"

namespace editor {
namespace {

constexpr int kPingChecks = 15;
constexpr std::chrono::milliseconds kPingCheckInterval{100};

// Starts `browser` as an application window; false when it cannot be started.
bool StartAppWindow(const std::string& browser, const std::string& url) {
  DetachedCommand command{browser,
                          {"--app=" + url, "--window-size=1440,920", "--no-first-run", "--no-default-browser-check"},
                          "",
                          false};
  pid_t pid = 0;
  return StartDetached(command, pid).ok();
}

}  // namespace

void OpenBrowserIfNoPage(const std::string& url, bool app_window, const Heartbeat& heartbeat) {
  for (int check = 0; check <= kPingChecks; ++check) {
    if (heartbeat.PingedSinceStart()) {
      common::LogLine("检测到已有页面正在使用，跳过自动打开浏览器");
      return;
    }
    if (check < kPingChecks) common::Clock::sleep_for(kPingCheckInterval);
  }
  common::LogLine("正在打开界面: " + url);
  OpenUI(url, app_window);
}

void OpenUI(const std::string& url, bool app_window) {
  if (app_window) {
    auto browsers = AppWindowBrowsers();
    if (!browsers.empty()) {
      const std::string& browser = browsers.front();
      if (StartAppWindow(browser, url)) {
        common::LogLine("已用应用窗口打开（" + std::filesystem::path(browser).filename().string() + "）");
        return;
      }
      common::LogLine("应用窗口打开失败，改用系统默认浏览器");
    }
  }
  OpenBrowser(url);
}

void OpenBrowser(const std::string& url) {
  common::Status last = common::Status::Error("no command to open a browser");
  for (const auto& command : DefaultBrowserCommands(url)) {
    pid_t pid = 0;
    last = StartDetached(command, pid);
    if (last.ok()) return;
  }
  common::LogLine("自动打开浏览器失败，请手动访问 " + url + "（原因：" + last.message() + "）");
}

}  // namespace editor
