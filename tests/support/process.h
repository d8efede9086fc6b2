// Test support: starts a real program (the controller, the editor) in a folder of its own with its
// output captured to files, waits for what it prints and for its ports, and kills it at the end.
// Used by the end-to-end tests and benchmarks from their main thread.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A fresh, empty folder under the temp directory.
inline fs::path FreshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + "_" +
                                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class ChildProcess {
 public:
  // Runs `binary` with `args` in `cwd`; standard output and error go to cwd/stdout.txt, stderr.txt.
  ChildProcess(const std::string& binary, std::vector<std::string> args, const fs::path& cwd) : cwd_(cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (cwd / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (cwd / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Kill(); }

  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFile(cwd_ / "stdout.txt"); }
  std::string Stderr() const { return ReadFile(cwd_ / "stderr.txt"); }

  // True while the process has not exited.
  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exit_status_ = status;
    }
    return !exited_;
  }

  // The wait status (as waitpid gives it) once Running has seen the process end; 0 before.
  int ExitStatus() const { return exit_status_; }

  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([this] { return Stdout(); }, needle, timeout);
  }
  // The controller logs on standard error.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([this] { return Stderr(); }, needle, timeout);
  }

  void Kill() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &exit_status_, 0);
      exited_ = true;
    }
  }

 private:
  template <class Read>
  static bool WaitFor(Read read, const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path cwd_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_status_ = 0;
};

// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The controller's fixed ports: the overlay server and the diagnostic listener.
inline constexpr std::uint16_t kOverlayPort = 7777;
inline constexpr std::uint16_t kDiagnosticPort = 10888;

// True when this process could listen on 0.0.0.0:port now, as the controller does (address reuse
// on, so connections of an ended run waiting out their close do not count).
inline bool PortFree(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

// Empty when the controller's fixed ports are free; else why an end-to-end run must not start.
// A test that went on would talk to whatever holds the port and judge the wrong program.
inline std::string ControllerPortsTaken(std::initializer_list<std::uint16_t> ports = {kOverlayPort, kDiagnosticPort}) {
  for (std::uint16_t port : ports) {
    if (!PortFree(port)) {
      return "port " + std::to_string(port) +
             " is in use by another program; stop it before running the end-to-end tests";
    }
  }
  return {};
}

struct HttpReply {
  unsigned status = 0;  // 0 when the request failed
  std::string body;
};

// One GET to 127.0.0.1:port (HTTP/1.1); status 0 when the request failed.
HttpReply HttpGet(std::uint16_t port, const std::string& target);

}  // namespace testsupport
