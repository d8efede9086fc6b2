// The rotating event log: the game handlers record raw live events (gift messages and the like)
// in time-stamped files under a log folder, a new file once the current one is older than the
// rotation period, each line optionally copied to standard output. Any task may call Log; one
// lock per logger keeps lines whole and only one file open. Owns its open file.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/status.h"

namespace logic {

struct LogConfig {
  std::string LogDir;
  std::string FilePrefix;
  std::chrono::nanoseconds RotateEvery{0};
  std::int64_t MaxFiles = 0;  // carried, not applied: old files are never removed
  bool ConsoleOut = false;
};

class RotatingLogger;

struct LogFactory {
  LogConfig config;
  RotatingLogger CreateLogger() const;
};

// Creates LogDir with its parents (0755); a RotateEvery <= 0 becomes 30 s, MaxFiles <= 0 becomes 100.
// The error reports a folder that cannot be created; the factory is usable either way.
LogFactory NewLogFactory(LogConfig config, common::Status* error = nullptr);

class RotatingLogger {
 public:
  RotatingLogger(const LogConfig& config);
  RotatingLogger(RotatingLogger&& other) noexcept;
  RotatingLogger(const RotatingLogger&) = delete;
  RotatingLogger& operator=(const RotatingLogger&) = delete;
  ~RotatingLogger();

  // Writes "[local time with ms] [level] message" to the current file (rotating first) and, when
  // consoleOut is set, to standard output. The message is written unchanged.
  void Log(const std::string& level, const std::string& message);

  // Base name of the open file, empty when none (for tests and diagnostics).
  std::string CurrentFileName() const;

 private:
  common::Status rotate();  // requires mu_

  const std::string logDir;
  const std::string filePrefix;
  const std::chrono::nanoseconds rotateEvery;
  const std::int64_t maxFiles;
  const bool consoleOut;

  mutable std::mutex mu_;
  std::FILE* currentFile = nullptr;        // guarded by mu_
  std::string currentName;                 // guarded by mu_
  common::Clock::time_point lastRotate;    // guarded by mu_
};

}  // namespace logic
