// cuedesk: serves the configuration editor's page and API on a local port, opens the page, and
// stays until killed. A second start on a taken address opens the running editor's page instead.
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/http_server.h"
#include "common/task.h"
#include "editor/api.h"
#include "editor/browser.h"
#include "editor/config_file.h"
#include "editor/config_path.h"
#include "editor/heartbeat.h"
#include "editor/listen_address.h"
#include "editor/options.h"
#include "editor/request_guard.h"
#include "editor/server_probe.h"

namespace {

using editor::Options;

// The address a browser on this machine uses to reach the bound socket.
std::string PageUrl(const editor::ListenAddress& address, std::uint16_t port) {
  std::string host = address.ip;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return "http://" + editor::HostPort(host, port) + "/";
}

// The address is taken: either our own editor runs there (use it) or something else does (fail).
int HandleTakenAddress(const Options& options, const editor::ListenAddress& address, const common::Status& listen_error) {
  if (!editor::IsOurServer(options.addr)) {
    common::LogLine(listen_error.message());
    return 1;
  }
  common::LogLine("检测到编辑器已经在运行: http://" + options.addr + "/");
  if (!options.no_browser) editor::OpenUI(PageUrl(address, address.port), options.app_window);
  common::LogLine("本次不再重复启动，可直接使用已打开的界面");
  return 0;
}

// Saves of an editor that was killed mid-way leave their temporary files behind; the editor now
// serving the folder clears the old ones.
void RemoveLeftoverTemporaryFiles(const std::string& folder) {
  editor::RemovedFiles removed = editor::RemoveStaleTemporaryFiles(folder, std::filesystem::file_time_type::clock::now());
  if (removed.files == 0) return;
  common::LogLine("已清理中断的保存留下的临时文件: " + std::to_string(removed.files) + " 个，共 " +
                  std::to_string(removed.bytes) + " 字节");
}

int Run(const Options& options) {
  std::string config_path;
  if (common::Status resolved = editor::ResolvePath(options.file, config_path); !resolved.ok()) {
    common::LogLine(resolved.message());
    return 1;
  }
  common::LogLine("配置文件: " + config_path);

  editor::ListenAddress address;
  if (common::Status parsed = editor::ParseListenAddress(options.addr, address); !parsed.ok()) {
    common::LogLine("listen tcp " + options.addr + ": " + parsed.message());
    return 1;
  }
  common::RouteTable routes;
  common::HttpServer server(routes, editor::EditorServerOptions());
  if (common::Status bound = server.Bind(address.ip, address.port); !bound.ok())
    return HandleTakenAddress(options, address, bound);

  const std::string folder = std::filesystem::path(config_path).parent_path().string();
  RemoveLeftoverTemporaryFiles(folder);

  // Written once here, before the first request can arrive; read-only afterwards.
  static editor::Heartbeat heartbeat;
  static editor::RequestGuard guard(address, server.port());
  static editor::EditorContext context{config_path, folder, options.indent, &heartbeat, &guard};
  editor::RegisterRoutes(routes, context);

  common::LogLine("Quvanta已启动: http://" + editor::HostPort(address.ip, server.port()) + "/");
  heartbeat.MarkStarted();
  if (!options.no_browser) {
    std::string url = PageUrl(address, server.port());
    bool app_window = options.app_window;
    common::spawn([url, app_window] { editor::OpenBrowserIfNoPage(url, app_window, heartbeat); });
  }
  common::Status served = server.Serve();
  common::LogLine(served.ok() ? "server stopped" : served.message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A save handles several buffers the size of the configuration. Served from the heap and kept
  // there between requests, they are not mapped and faulted in afresh for every request.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  editor::ParsedOptions parsed = editor::ParseOptions(args);
  const std::string program = std::filesystem::path(argc > 0 ? argv[0] : "cuedesk").filename().string();
  if (parsed.outcome == editor::ParsedOptions::Outcome::kHelp) {
    std::fputs(editor::Usage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == editor::ParsedOptions::Outcome::kError) {
    std::fputs((parsed.error + "\n" + editor::Usage(program)).c_str(), stderr);
    return 2;
  }
  return Run(parsed.options);
}
