#include "controller/logic/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "common/console.h"

namespace logic {

namespace {

std::tm LocalTm(common::Clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return local;
}

std::string FileStamp(common::Clock::time_point t) {
  std::tm local = LocalTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &local);
  return buf;
}

std::string LineStamp(common::Clock::time_point t) {
  std::tm local = LocalTm(t);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

}  // namespace

LogFactory NewLogFactory(LogConfig config, common::Status* error) {
  std::error_code ec;
  std::filesystem::create_directories(config.LogDir, ec);
  if (!ec) ::chmod(config.LogDir.c_str(), 0755);
  if (error) *error = ec ? common::Status::Error("create " + config.LogDir + ": " + ec.message()) : common::Status::OK();
  if (config.RotateEvery.count() <= 0) config.RotateEvery = std::chrono::seconds(30);
  if (config.MaxFiles <= 0) config.MaxFiles = 100;
  return LogFactory{std::move(config)};
}

RotatingLogger LogFactory::CreateLogger() const { return RotatingLogger(config); }

RotatingLogger::RotatingLogger(const LogConfig& config)
    : logDir(config.LogDir),
      filePrefix(config.FilePrefix),
      rotateEvery(config.RotateEvery),
      maxFiles(config.MaxFiles),
      consoleOut(config.ConsoleOut),
      lastRotate(common::Clock::now()) {}

RotatingLogger::RotatingLogger(RotatingLogger&& other) noexcept
    : logDir(other.logDir),
      filePrefix(other.filePrefix),
      rotateEvery(other.rotateEvery),
      maxFiles(other.maxFiles),
      consoleOut(other.consoleOut) {
  std::lock_guard<std::mutex> lock(other.mu_);
  currentFile = other.currentFile;
  currentName = std::move(other.currentName);
  lastRotate = other.lastRotate;
  other.currentFile = nullptr;
}

RotatingLogger::~RotatingLogger() {
  if (currentFile) std::fclose(currentFile);
}

common::Status RotatingLogger::rotate() {
  auto now = common::Clock::now();
  if (currentFile && now - lastRotate < rotateEvery) return common::Status::OK();
  if (currentFile) std::fclose(currentFile);
  currentFile = nullptr;
  currentName.clear();
  lastRotate = now;
  std::string name = filePrefix + "_" + FileStamp(now) + ".log";
  std::string path = (std::filesystem::path(logDir) / name).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || !(currentFile = ::fdopen(fd, "a"))) {
    if (fd >= 0) ::close(fd);
    return common::Status::Error("open " + path + " failed");
  }
  currentName = name;
  if (consoleOut) common::PrintRaw("日志文件: " + name + "\n");
  return common::Status::OK();
}

void RotatingLogger::Log(const std::string& level, const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);  // held across the file write: lines must not interleave
  rotate();  // on failure the line still reaches the console and the next Log retries
  std::string line = "[" + LineStamp(common::Clock::now()) + "] [" + level + "] " + message + "\n";
  if (currentFile) {
    std::fwrite(line.data(), 1, line.size(), currentFile);
    std::fflush(currentFile);
  }
  if (consoleOut) common::PrintRaw(line);
}

std::string RotatingLogger::CurrentFileName() const {
  std::lock_guard<std::mutex> lock(mu_);
  return currentName;
}

}  // namespace logic
