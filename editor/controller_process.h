// Starting and stopping the controller that lives in the working folder, for the page's start and
// stop buttons. Connection tasks call these; one process-wide lock makes a start and a stop never
// overlap, so two quick clicks cannot leave two controllers fighting over the serial ports.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/status.h"

namespace editor {

// The controller's file name in the working folder.
#ifdef _WIN32
inline constexpr const char* kControllerProgram = "main.exe";
#else
inline constexpr const char* kControllerProgram = "main";
#endif

struct StartResult {
  pid_t pid = 0;
  bool killed = false;  // a controller was running and was stopped first
};

// Stops any running controller, then starts <folder>/main with no arguments, the folder as its
// current directory and its output on the null device. Errors: "未找到 <path>" when the program is
// not there, "启动 main 失败: <reason>" when it cannot be started.
common::Status StartMainExe(const std::string& folder, StartResult& result);

// Ends every process running <folder>/main, with its descendants, and waits up to 3 s for them to
// be gone. Returns false at once when none was running.
bool KillMainExe(const std::string& folder);

// True while a process runs <folder>/main.
bool ProcessRunning(const std::string& folder);

}  // namespace editor
