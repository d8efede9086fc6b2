// Test support for end-to-end runs of the controller against the simulated live room: the room
// as a child process playing a script, the controller started with the stand-in speech
// synthesiser first on PATH, and what that stand-in was given to say. Used from a test's main
// thread; needs LIVE_ROOM_BINARY, MAIN_BINARY and SOURCE_DIR from the build.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// The simulated live room playing `script` on a port it picks. It runs in a folder of its own
// under `dir`, because each child writes its stdout.txt where it runs.
class LiveRoom {
 public:
  LiveRoom(const fs::path& dir, const std::string& script) {
    fs::create_directories(dir / "room");
    WriteFile(dir / "room" / "script.txt", script);
    process_ = std::make_unique<ChildProcess>(LIVE_ROOM_BINARY, std::vector<std::string>{"--script", "script.txt", "--port", "0"},
                                              dir / "room");
    if (!process_->WaitForStdout("live room on ")) return;
    const std::string out = process_->Stdout();
    port_ = std::stoi(out.substr(out.find(':', out.find("127.0.0.1")) + 1));
  }
  bool started() const { return port_ != 0; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Stderr() const { return process_->Stderr(); }

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Starts the controller in `dir` with `config` as its liveData.json; it speaks through the
// stand-in espeak-ng, which records each utterance under dir/speech.
inline std::unique_ptr<ChildProcess> StartControllerWithSpeechStandIn(const fs::path& dir, const std::string& config) {
  WriteFile(dir / "liveData.json", config);
  fs::create_directories(dir / "speech");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (std::string(SOURCE_DIR) + "/tests/support/speech:" + path).c_str(), 1);
  ::setenv("ESPEAK_STANDIN_DIR", (dir / "speech").c_str(), 1);
  auto main = std::make_unique<ChildProcess>(MAIN_BINARY, std::vector<std::string>{}, dir);
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("ESPEAK_STANDIN_DIR");
  return main;
}

// Everything the stand-in synthesiser of a controller in `dir` was given to say, one run a line.
inline std::string SpokenTexts(const fs::path& dir) {
  std::string all;
  if (!fs::exists(dir / "speech")) return all;
  for (const auto& run : fs::directory_iterator(dir / "speech")) all += ReadFile(run.path() / "stdin") + "\n";
  return all;
}

}  // namespace testsupport
