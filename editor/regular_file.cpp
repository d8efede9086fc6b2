#include "editor/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace editor {
namespace {

common::Status SysError(const char* op, const std::string& path, const char* reason) {
  return common::Status::Error(std::string(op) + " " + path + ": " + reason);
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

common::Status ReadRegularFile(const std::string& path, std::string& out, bool* missing) {
  out.clear();
  if (missing) *missing = false;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; on a regular file the
  // flag changes nothing. O_NOCTTY: a terminal named here must not become the editor's.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) {
    int err = errno;
    if (missing) *missing = err == ENOENT;
    return SysError("open", path, std::strerror(err));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return SysError("stat", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return SysError("open", path, "not a regular file");
  // /proc entries report size 0 and still hold text, so the loop reads to the end, not to st_size.
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n == 0) return common::Status::OK();
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, std::strerror(errno));
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace editor
