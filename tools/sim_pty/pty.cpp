#include "tools/sim_pty/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim_pty {

common::Status Open(bool nonblocking, Pty* out) {
  Pty pty;
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
  if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0) {
    return common::Status::Error(std::string("no pseudo-terminal: ") + std::strerror(errno));
  }
  char name[128] = {};
  if (::ptsname_r(pty.master, name, sizeof name) != 0) return common::Status::Error("no pseudo-terminal name");
  pty.path = name;
  pty.device = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.device < 0) return common::Status::Error("cannot open " + pty.path + ": " + std::strerror(errno));
  termios tio{};
  ::tcgetattr(pty.device, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(pty.device, TCSANOW, &tio);
  *out = pty;
  return common::Status::OK();
}

common::Status Link(const Pty& pty, const std::string& link) {
  ::unlink(link.c_str());
  if (::symlink(pty.path.c_str(), link.c_str()) != 0) {
    return common::Status::Error("cannot link " + link + ": " + std::strerror(errno));
  }
  return common::Status::OK();
}

void WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int PollWaitMs(std::optional<std::chrono::steady_clock::time_point> due, std::chrono::steady_clock::time_point now) {
  if (!due) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms + 1, 1 << 30));
}

}  // namespace sim_pty
