// Test support: the process's open descriptors and their close-on-exec flag, for tests that check
// that nothing we open leaks into the programs the controller starts.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace testsupport {

// Descriptors open in this process now (not counting the one the listing itself used).
inline std::set<int> OpenDescriptors() {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) == -1; });
  return fds;
}

// Descriptors in `after` that were not in `before` and are still open.
inline std::set<int> NewDescriptors(const std::set<int>& before, const std::set<int>& after) {
  std::set<int> fresh;
  for (int fd : after) {
    if (!before.count(fd) && ::fcntl(fd, F_GETFD) != -1) fresh.insert(fd);
  }
  return fresh;
}

inline bool CloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// What `fd` refers to ("/dev/pts/3", "/tmp/x.log"), empty when it is not open.
inline std::string DescriptorTarget(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

}  // namespace testsupport
