// The virtual rig as a child process for tests: started on a configuration with a folder of its
// own and a free port for its view, asked for its state (/state) and given button commands
// (/command), stopped with SIGTERM at the end (which removes its links). Used from the test's
// main thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

class VirtualRigProcess {
 public:
  // Runs VIRTUAL_RIG_BINARY --config `config` --dir `dir` --http 0 plus `extra`; its standard
  // output goes to dir/rig_stdout.txt. Overlays are looked for at `overlay` (by default a port
  // nobody serves, so a unit test never meets a controller of another test).
  VirtualRigProcess(const std::string& config, const std::string& dir, std::vector<std::string> extra = {},
                    const std::string& overlay = "ws://127.0.0.1:1/ws")
      : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> args{VIRTUAL_RIG_BINARY, "--config", config, "--dir", dir, "--http", "0", "--overlay", overlay};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/rig_stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/rig_stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, VIRTUAL_RIG_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~VirtualRigProcess() { Stop(); }
  VirtualRigProcess(const VirtualRigProcess&) = delete;
  VirtualRigProcess& operator=(const VirtualRigProcess&) = delete;

  // Waits for "rig ready" and the view's address; false when the rig did not come up.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = Stdout();
      const std::string mark = "rig view: http://127.0.0.1:";
      if (auto at = out.find(mark); at != std::string::npos && out.find("rig ready: ") != std::string::npos &&
                                    out.find('\n', at) != std::string::npos) {
        http_port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + mark.size())));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::uint16_t http_port() const { return http_port_; }
  std::string Stdout() const { return ReadFile(dir_ + "/rig_stdout.txt"); }
  // Empty unless something went wrong (a sanitizer build reports there).
  std::string Stderr() const { return ReadFile(dir_ + "/rig_stderr.txt"); }
  std::string Port(int n) const { return dir_ + "/ports/" + std::to_string(n); }

  boost::json::value State() const {
    HttpReply reply = HttpGet(http_port_, "/state");
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(reply.body, ec);
    return ec ? boost::json::value() : v;
  }

  // The device `id` of port n in the state, or null.
  static const boost::json::object* Device(const boost::json::value& state, int n, const std::string& id) {
    if (!state.is_object()) return nullptr;
    for (const auto& port : state.at("ports").as_array()) {
      if (port.at("n").as_int64() != n) continue;
      for (const auto& d : port.at("devices").as_array()) {
        if (d.at("id").as_string() == id) return &d.as_object();
      }
    }
    return nullptr;
  }

  // Polls /state until `holds` is true for it (at most `limit`); the last state seen.
  std::optional<boost::json::value> WaitState(const std::function<bool(const boost::json::value&)>& holds,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::json::value state;
    do {
      state = State();
      if (holds(state)) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // One button command, as the view sends it; the rig's answer ("" when the request failed).
  std::string Command(const std::string& line) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(http_port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      return "";
    }
    const std::string request = "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Rig: 1\r\nConnection: close\r\n"
                                "Content-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line;
    (void)!::write(fd, request.data(), request.size());
    std::string response;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) response.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    auto body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
  }

  // SIGTERM and wait; true when the rig ended by itself within `limit` (else it is killed).
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t http_port_ = 0;
};

}  // namespace testsupport
