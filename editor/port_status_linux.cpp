#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "editor/process_table.h"
#include "editor/serial_ports.h"

namespace editor {
namespace {

bool IsDevicePath(const std::string& name) { return !name.empty() && name[0] == '/'; }

bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Opens the port the way the controller does, without becoming its controlling terminal, and
// closes it at once. Fails with EBUSY when the holder opened it for exclusive use.
std::string_view TryOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return (errno == ENOENT || errno == ENXIO || errno == ENODEV) ? kPortMissing : kPortBusy;
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked ? kPortBusy : kPortFree;
}

}  // namespace

std::vector<PortStatusItem> PortStatuses(const std::vector<std::string>& names) {
  std::vector<std::string> present;
  for (const auto& name : names)
    if (IsDevicePath(name) && !Missing(name)) present.push_back(name);
  // A port opened without an exclusive lock still opens a second time, so holders are also
  // looked for among the open files of every other process.
  std::vector<std::string> held = HeldByOtherProcesses(present);
  std::vector<PortStatusItem> items;
  for (const auto& name : names) {
    std::string_view status = !IsDevicePath(name) ? kPortUnknown
                              : Missing(name)     ? kPortMissing
                              : std::find(held.begin(), held.end(), name) != held.end() ? kPortBusy
                                                                                         : TryOpen(name);
    items.push_back({name, std::string(status)});
  }
  return items;
}

}  // namespace editor
