// What the KO benchmarks share: the simulated live room and the real controller started in a
// folder (speech through the stand-in synthesiser), the gifts' send stamps read back from the
// controller's event log, and the wall-clock time of a steady-clock arrival. Used from the
// benchmarks' main thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace ko_bench {

namespace fs = std::filesystem;

// The live room playing `script`, in dir/room (each child writes stdout.txt where it runs); `port`
// is where it listens. Null when it did not start.
inline std::unique_ptr<testsupport::ChildProcess> StartRoom(const fs::path& dir, const std::string& script, int& port) {
  fs::create_directories(dir / "room");
  testsupport::WriteFile(dir / "room" / "script.txt", script);
  auto room = std::make_unique<testsupport::ChildProcess>(
      LIVE_ROOM_BINARY, std::vector<std::string>{"--script", "script.txt", "--port", "0"}, dir / "room");
  if (!room->WaitForStdout("live room on ")) return nullptr;
  const std::string out = room->Stdout();
  port = std::stoi(out.substr(out.find(':', out.find("127.0.0.1")) + 1));
  return room;
}

// The real controller in `dir` (which holds its liveData.json), speaking through the stand-in.
inline std::unique_ptr<testsupport::ChildProcess> StartController(const fs::path& dir) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (std::string(SOURCE_DIR) + "/tests/support/speech:" + path).c_str(), 1);
  ::setenv("ESPEAK_STANDIN_DIR", (dir / "speech").c_str(), 1);
  auto main = std::make_unique<testsupport::ChildProcess>(MAIN_BINARY, std::vector<std::string>{}, dir);
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("ESPEAK_STANDIN_DIR");
  return main;
}

// The send stamps ("MsgId":"{{send_us}}") of the gifts named `prefix` + kind number, per kind in
// send order, from the controller's event log as its console copy shows it.
inline std::vector<std::vector<std::int64_t>> SendStamps(const std::string& out, const std::string& prefix, int kinds) {
  std::vector<std::vector<std::int64_t>> us(kinds);
  const std::string name = R"("GiftName":")" + prefix, stamp = R"("MsgId":")";
  for (auto at = out.find(name); at != std::string::npos; at = out.find(name, at + 1)) {
    const int k = std::atoi(out.c_str() + at + name.size());
    const auto s = out.find(stamp, at);
    if (k >= 0 && k < kinds && s != std::string::npos) us[k].push_back(std::atoll(out.c_str() + s + stamp.size()));
  }
  for (auto& v : us) std::sort(v.begin(), v.end());
  return us;
}

// Wall-clock microseconds (the unit of {{send_us}}) of a steady-clock time point.
inline std::int64_t WallMicros(std::chrono::steady_clock::time_point at) {
  const auto wall_minus_steady = std::chrono::system_clock::now().time_since_epoch() - std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch() + wall_minus_steady).count();
}

}  // namespace ko_bench
