// Linux serial ports over termios. libserialport only opens devices it finds under
// /sys/class/tty, which leaves out pseudo-terminals and linked names; plain termios opens any tty.
#include "controller/platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace platform {
namespace {

// Least time a write may wait for the device to take bytes, on top of what the line speed needs.
// Measured on the steady clock, not on Clock: it bounds a physical device, and a test's manual or
// sped-up clock must neither stretch nor shrink it.
constexpr std::chrono::milliseconds kWriteGrace{2000};

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

bool BaudConstant(std::int64_t baud, speed_t& out) {
  static constexpr std::pair<std::int64_t, speed_t> kSpeeds[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
      {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& [value, constant] : kSpeeds) {
    if (value == baud) {
      out = constant;
      return true;
    }
  }
  return false;
}

bool SizeFlag(std::int64_t data_bits, tcflag_t& out) {
  switch (data_bits) {
    case 0:
    case 8: out = CS8; return true;
    case 7: out = CS7; return true;
    case 6: out = CS6; return true;
    case 5: out = CS5; return true;
    default: return false;
  }
}

// Raw bytes both ways: no parity, one stop bit, no flow control, no line editing or translation.
common::Status Configure(int fd, speed_t speed, tcflag_t size) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return common::Status::Error(ErrnoText("not a serial port", errno));
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= size | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
    return common::Status::Error(ErrnoText("cannot configure", errno));
  }
  return common::Status::OK();
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(std::string name, int fd, std::int64_t baud) : name_(std::move(name)), fd_(fd), baud_(baud) {}
  ~PosixSerialPort() override { ::close(fd_); }

  common::Status Write(std::span<const std::uint8_t> data) override {
    // One writer at a time, so a frame is never split by another task's frame.
    std::lock_guard<std::mutex> lock(write_mu_);
    const auto deadline = std::chrono::steady_clock::now() + WriteAllowance(data.size());
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return common::Status::Error(ErrnoText("write " + name_, errno));
      common::Status ready = WaitFor(POLLOUT, deadline);
      if (!ready.ok()) return ready;
    }
    return common::Status::OK();
  }

  common::Status Read(std::size_t max, std::chrono::milliseconds timeout, std::vector<std::uint8_t>& out) override {
    out.clear();
    pollfd pfd{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return common::Status::Error(ErrnoText("poll " + name_, errno));
    if (ready == 0) return common::Status::OK();
    out.resize(max);
    ssize_t n = ::read(fd_, out.data(), max);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) n = 0;
    if (n < 0) {
      out.clear();
      return common::Status::Error(ErrnoText("read " + name_, errno));
    }
    out.resize(static_cast<std::size_t>(n));
    // Readable yet empty: the other end hung up.
    if (n == 0 && (pfd.revents & (POLLHUP | POLLERR))) return common::Status::Error("read " + name_ + ": hung up");
    return common::Status::OK();
  }

  const std::string& name() const override { return name_; }

 private:
  // Ten bits per byte on the line, doubled, plus a grace period.
  std::chrono::milliseconds WriteAllowance(std::size_t bytes) const {
    return kWriteGrace + std::chrono::milliseconds(static_cast<std::int64_t>(bytes) * 20000 / baud_);
  }

  common::Status WaitFor(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return common::Status::Error("write " + name_ + ": device takes no data");
      pollfd pfd{fd_, events, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return common::Status::Error(ErrnoText("poll " + name_, errno));
      if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        return common::Status::Error("write " + name_ + ": device gone");
      }
      if (ready > 0) return common::Status::OK();
    }
  }

  const std::string name_;   // written once at open
  const int fd_;             // written once at open; closed by the destructor
  const std::int64_t baud_;  // written once at open
  std::mutex write_mu_;      // held for the whole of one frame's write
};

}  // namespace

common::Status OpenSerialPort(const std::string& name, std::int64_t baud_rate, std::int64_t data_bits,
                              std::shared_ptr<SerialPort>& out) {
  // The system takes the name up to its first NUL, so "/dev/ttyS0<NUL>junk" would open another
  // device than the one configured.
  if (name.find('\0') != std::string::npos) return common::Status::Error("port name contains a NUL character");
  speed_t speed;
  if (!BaudConstant(baud_rate, speed)) return common::Status::Error("unsupported baud rate " + std::to_string(baud_rate));
  tcflag_t size;
  if (!SizeFlag(data_bits, size)) return common::Status::Error("unsupported data bits " + std::to_string(data_bits));
  // Non-blocking, so a device that waits for carrier cannot hang the open; writes and reads wait in poll.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::Status::Error(ErrnoText("open " + name, errno));
  common::Status configured = Configure(fd, speed, size);
  if (!configured.ok()) {
    ::close(fd);
    return common::Status::Error(name + ": " + configured.message());
  }
  out = std::make_shared<PosixSerialPort>(name, fd, baud_rate);
  return common::Status::OK();
}

}  // namespace platform
