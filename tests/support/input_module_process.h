// The virtual input module as a child process for tests and benchmarks: started on its own links
// (input port, optional monitor port), fed commands through its console, stopped at the end.
// Used from the test's main thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class InputModuleProcess {
 public:
  // Runs INPUT_MODULE_BINARY with `args`; its console reads what Type sends, its output goes to
  // `output` (a file path; /dev/null when empty).
  explicit InputModuleProcess(std::vector<std::string> args, const std::string& output = "") {
    int console[2];
    if (::pipe2(console, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), INPUT_MODULE_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, console[0], 0);
    const std::string out = output.empty() ? "/dev/null" : output;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, INPUT_MODULE_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(console[0]);
    console_ = console[1];
  }
  ~InputModuleProcess() {
    if (console_ >= 0) ::close(console_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);  // removes its links
      ::waitpid(pid_, nullptr, 0);
    }
  }
  InputModuleProcess(const InputModuleProcess&) = delete;
  InputModuleProcess& operator=(const InputModuleProcess&) = delete;

  // One console command.
  void Type(const std::string& command) {
    const std::string line = command + "\n";
    (void)!::write(console_, line.data(), line.size());
  }

  pid_t pid() const { return pid_; }

  // Waits until `path` names a device (the module made its link).
  static bool WaitForLink(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int console_ = -1;
};

}  // namespace testsupport
