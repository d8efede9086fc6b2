// Resident memory and threads of the idle controller: the real `main` started in a fresh folder
// with (a) no configuration, (b) 4 serial ports of 200 key linkages each, (c) 1,000 port entries
// that name no device; measured after it has settled. The cost of open overlays is measured by
// overlay_capacity_bench. Prints figures; asserts nothing. Needs ports 7777 and 10888 free.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace {

std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  return "?";
}

// `ports` entries of SerialType 1 without a device, each with `linkages` keys of one relay.
std::string Configuration(int ports, int linkages) {
  std::string json = R"({"SerialSettings":[)";
  for (int p = 0; p < ports; ++p) {
    json += std::string(p ? "," : "") + R"({"SerialDesc":"port)" + std::to_string(p) + R"(","SerialType":1,"KeyBoardLinkages":[)";
    for (int k = 0; k < linkages; ++k) {
      json += std::string(k ? "," : "") + R"({"Key":"key)" + std::to_string(k) + R"(","RelayModels":[{"RelayNumber":)" +
              std::to_string(k % 32) + R"(,"ModbusSubNo":)" + std::to_string(k / 32) + "}]}";
    }
    json += "]}";
  }
  return json + "]}";
}

bool Measure(const char* label, const std::string& configuration) {
  auto dir = testsupport::FreshDir("main_idle");
  if (!configuration.empty()) testsupport::WriteFile(dir / "liveData.json", configuration);
  testsupport::ChildProcess main(MAIN_BINARY, {}, dir);
  if (!testsupport::WaitForPort(testsupport::kDiagnosticPort)) {
    std::printf("%s: controller did not start\n", label);
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("%-40s VmRSS %-10s VmHWM %-10s threads %s\n", label, StatusField(main.pid(), "VmRSS").c_str(),
              StatusField(main.pid(), "VmHWM").c_str(), StatusField(main.pid(), "Threads").c_str());
  return true;
}

}  // namespace

int main() {
  struct Case {
    const char* label;
    std::string configuration;
  } cases[] = {{"(a) empty folder", ""},
               {"(b) 4 ports x 200 linkages", Configuration(4, 200)},
               {"(c) 1,000 port entries without a device", Configuration(1000, 0)}};
  std::printf("idle controller, 3 s after start:\n");
  for (const auto& c : cases) {
    if (std::string taken = testsupport::ControllerPortsTaken(); !taken.empty()) {
      std::printf("%s\n", taken.c_str());
      return 1;
    }
    if (!Measure(c.label, c.configuration)) return 1;
    // The next controller needs the fixed ports again.
    for (int i = 0; i < 100 && !testsupport::ControllerPortsTaken().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
