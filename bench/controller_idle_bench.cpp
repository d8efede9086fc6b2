// Resident memory and thread count of the idle controller: the real `main` started in an empty
// folder, measured after it has settled. Prints figures; asserts nothing.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/process.h"

namespace {
std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "?";
}
}  // namespace

int main() {
  if (std::string taken = testsupport::ControllerPortsTaken(); !taken.empty()) {
    std::printf("%s\n", taken.c_str());
    return 1;
  }
  auto dir = testsupport::FreshDir("main_idle");
  testsupport::ChildProcess main(MAIN_BINARY, {}, dir);
  if (!testsupport::WaitForPort(10888)) {
    std::printf("controller did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("idle controller (empty folder, after 3 s): VmRSS %s, VmHWM %s, threads %s\n",
              StatusField(main.pid(), "VmRSS").c_str(), StatusField(main.pid(), "VmHWM").c_str(),
              StatusField(main.pid(), "Threads").c_str());
  return 0;
}
