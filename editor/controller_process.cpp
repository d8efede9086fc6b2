#include "editor/controller_process.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "common/clock.h"
#include "editor/detached_process.h"
#include "editor/process_table.h"

namespace editor {
namespace {

constexpr int kGoneChecks = 30;
constexpr std::chrono::milliseconds kGoneCheckInterval{100};

// Serialises start and stop. Held across the kill and its wait on purpose: a start must not begin
// until the old controller has let go of its ports.
std::mutex start_stop_mutex;

std::string ProgramPath(const std::string& folder) {
  return (std::filesystem::path(folder) / kControllerProgram).string();
}

bool AllEnded(const std::vector<pid_t>& pids) {
  return std::all_of(pids.begin(), pids.end(), ProcessEnded);
}

// Requires start_stop_mutex. Waits for the whole killed tree: a process that is still exiting has
// already lost its executable link but may still hold the serial ports.
bool KillLocked(const std::string& program) {
  std::vector<pid_t> running = ProcessesRunning(program);
  if (running.empty()) return false;
  std::vector<pid_t> tree = WithDescendants(running);
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  for (int check = 0; check < kGoneChecks && !AllEnded(tree); ++check)
    common::Clock::sleep_for(kGoneCheckInterval);
  return true;
}

}  // namespace

common::Status StartMainExe(const std::string& folder, StartResult& result) {
  const std::string program = ProgramPath(folder);
  std::error_code ec;
  if (!std::filesystem::exists(program, ec)) return common::Status::Error("未找到 " + program);
  std::lock_guard<std::mutex> lock(start_stop_mutex);
  result.killed = KillLocked(program);
  pid_t pid = 0;
  common::Status started = StartDetached({program, {}, folder, false}, pid);
  if (!started.ok())
    return common::Status::Error(std::string("启动 ") + kControllerProgram + " 失败: " + started.message());
  result.pid = pid;
  return common::Status::OK();
}

bool KillMainExe(const std::string& folder) {
  std::lock_guard<std::mutex> lock(start_stop_mutex);
  return KillLocked(ProgramPath(folder));
}

bool ProcessRunning(const std::string& folder) { return !ProcessesRunning(ProgramPath(folder)).empty(); }

}  // namespace editor
