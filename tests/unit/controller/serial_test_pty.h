// A serial device for tests: a pseudo-terminal pair whose device side is reached through a link,
// so the configured port name stays the same while the test unplugs (link removed, pty closed)
// and plugs in again (new pty, same link). A reader thread records every chunk that arrives on
// the test's side with its arrival time on the monotonic clock.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace serial_test {

using Bytes = std::vector<std::uint8_t>;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Chunk {
  Bytes bytes;
  SteadyTime at;
};

// A fresh directory for the links of one test program.
inline std::string TempDir() {
  char pattern[] = "/tmp/serialtest.XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir ? dir : "/tmp";
}

class FakeSerialDevice {
 public:
  explicit FakeSerialDevice(std::string link) : link_(std::move(link)) { PlugIn(); }
  ~FakeSerialDevice() { Unplug(); }

  const std::string& link() const { return link_; }

  // Asks for a real-time reader from the next PlugIn on, so arrival times are taken promptly even
  // on a busy machine (for measurements). True when the system granted it.
  bool realtime_reader() const { return realtime_granted_; }
  void RequestRealtimeReader() {
    realtime_ = true;
    PlugIn();
  }

  // A new device appears under the link; bytes written to it are recorded from now on.
  void PlugIn() {
    Unplug();
    Clear();
    int master = -1, device = -1;
    if (openpty(&master, &device, nullptr, nullptr, nullptr) != 0) return;
    char name[128] = {};
    ttyname_r(device, name, sizeof name);
    ::unlink(link_.c_str());
    if (::symlink(name, link_.c_str()) != 0) return;
    master_ = master;
    device_ = device;  // held open so the test's side never sees the device end as closed
    stop_ = false;
    reader_ = std::thread([this] { ReadLoop(); });
  }

  // The link goes and the test's side closes: writes to the device now fail.
  void Unplug() {
    if (master_ < 0) return;
    ::unlink(link_.c_str());
    stop_ = true;
    reader_.join();
    ::close(master_);
    ::close(device_);
    master_ = device_ = -1;
  }

  // Waits until `count` bytes arrived in all, then returns them (fewer on time-out).
  Bytes WaitBytes(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return TotalLocked() >= count; });
    Bytes all;
    for (const auto& c : chunks_) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    if (all.size() > count) all.resize(count);
    return all;
  }

  // Waits until `count` chunks arrived, then returns them (fewer on time-out).
  std::vector<Chunk> WaitChunks(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return chunks_.size() >= count; });
    return chunks_;
  }

  // Forgets what arrived so far.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    chunks_.clear();
  }

  // Sends bytes from the device to the port under test.
  void WriteFromDevice(const Bytes& bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }

  // Two stop bits on the line, as a previous user of the device might have left it.
  void SetStopBits2() {
    termios tio = Settings();
    tio.c_cflag |= CSTOPB;
    tcsetattr(device_, TCSANOW, &tio);
  }

  // The terminal settings of the device side, as the port under test left them.
  termios Settings() const {
    termios tio{};
    tcgetattr(device_, &tio);
    return tio;
  }

 private:
  void ReadLoop() {
    if (realtime_) {
      sched_param param{};
      param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
      realtime_granted_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    std::uint8_t buf[4096];
    while (!stop_) {
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      auto at = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> lock(mu_);
        chunks_.push_back({Bytes(buf, buf + n), at});
      }
      cv_.notify_all();
    }
  }

  std::size_t TotalLocked() const {
    std::size_t total = 0;
    for (const auto& c : chunks_) total += c.bytes.size();
    return total;
  }

  const std::string link_;
  int master_ = -1;  // owned by the test thread; the reader only reads through it
  int device_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> realtime_{false};
  std::atomic<bool> realtime_granted_{false};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Chunk> chunks_;  // guarded by mu_
};

// Sends everything written to a file descriptor (1 or 2) into a file the test can read while the
// code under test keeps writing. When destroyed it restores the descriptor and passes on what it
// caught, so the failure messages the test framework printed meanwhile are not lost.
class OutputTap {
 public:
  explicit OutputTap(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char path[] = "/tmp/serialtap.XXXXXX";
    file_ = mkstemp(path);
    path_ = path;
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~OutputTap() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    const std::string caught = Text();
    for (std::size_t at = 0; at < caught.size();) {
      ssize_t n = ::write(fd_, caught.data() + at, caught.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(file_);
    ::unlink(path_.c_str());
  }

  std::string Text() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

  // Waits until the output holds `needle`; false on time-out.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

// "01 06 00 02" for readable failure messages.
inline std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace serial_test
