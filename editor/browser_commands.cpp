#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "editor/browser.h"

namespace editor {
namespace {

bool IsExecutableFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

#ifdef _WIN32
// Edge, then Chrome, below each of the usual installation roots.
std::vector<std::filesystem::path> Candidates() {
  std::vector<std::filesystem::path> paths;
  for (const char* root : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    const char* value = std::getenv(root);
    if (!value || !*value) continue;
    paths.push_back(std::filesystem::path(value) / "Microsoft\\Edge\\Application\\msedge.exe");
    paths.push_back(std::filesystem::path(value) / "Google\\Chrome\\Application\\chrome.exe");
  }
  return paths;
}
#else
// The Chromium family found on PATH, in this order.
std::vector<std::filesystem::path> Candidates() {
  std::vector<std::filesystem::path> paths;
  const char* path_variable = std::getenv("PATH");
  for (const char* name : {"chromium", "google-chrome", "microsoft-edge"}) {
    std::istringstream folders(path_variable ? path_variable : "");
    for (std::string folder; std::getline(folders, folder, ':');)
      if (!folder.empty()) paths.push_back(std::filesystem::path(folder) / name);
  }
  return paths;
}
#endif

}  // namespace

std::vector<std::string> AppWindowBrowsers() {
  std::vector<std::string> found;
  for (const auto& path : Candidates())
    if (IsExecutableFile(path)) found.push_back(path.string());
  return found;
}

std::vector<DetachedCommand> DefaultBrowserCommands(const std::string& url) {
#ifdef _WIN32
  return {
      {"cmd", {"/c", "start", "", url}, "", true},
      {"rundll32", {"url.dll,FileProtocolHandler", url}, "", true},
      {"explorer", {url}, "", true},
      {"powershell", {"-NoProfile", "-Command", "Start-Process '" + url + "'"}, "", true},
  };
#else
  return {{"xdg-open", {url}, "", true}};
#endif
}

}  // namespace editor
