#include "common/console.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace common {
namespace {
std::mutex out_mu;  // keeps whole lines together across tasks
}

std::string LocalTimestamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

void PrintRaw(std::string_view text) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Print(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  PrintRaw(text);
}

void LogLine(std::string_view message) {
  std::string text = LocalTimestamp();
  text.push_back(' ');
  text.append(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard<std::mutex> lock(out_mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace common
