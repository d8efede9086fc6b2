#include "editor/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "editor/regular_file.h"
#include "editor/text_util.h"

namespace editor {
namespace {

common::Status SysError(std::string_view op, const std::string& path, int err) {
  return common::Status::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

common::Status WriteAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return common::Status::OK();
}

// The mode a new file would get, or the existing file's permission bits.
mode_t TargetMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// ".livedata-" followed by the six letters or digits mkostemp puts in place of XXXXXX.
bool IsTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || name.size() != kTemporaryPrefix.size() + 6) return false;
  for (char c : name.substr(kTemporaryPrefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Makes the rename itself durable; a folder that cannot be synced is not worth failing the save.
void SyncFolder(const std::string& folder) {
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace

common::Status ReadFileRaw(const std::string& path, RawFile& out) {
  out = RawFile{};
  bool missing = false;
  common::Status read = ReadRegularFile(path, out.content, &missing);
  if (!read.ok()) {
    if (!missing) return read;
    out.content = kEmptyConfig;
    return common::Status::OK();
  }
  out.exists = true;
  size_t bom = out.content.size() - StripBom(out.content).size();
  out.content.erase(0, bom);
  return common::Status::OK();
}

common::Status AtomicWrite(const std::string& path, std::string_view bytes) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  std::string temp = (std::filesystem::path(folder) / ".livedata-XXXXXX").string();
  Fd file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0) return SysError("create temporary file in", folder, errno);

  common::Status written = WriteAll(file.fd, temp, bytes);
  if (written.ok() && ::fchmod(file.fd, TargetMode(path)) != 0) written = SysError("chmod", temp, errno);
  if (written.ok() && ::fsync(file.fd) != 0) written = SysError("sync", temp, errno);
  int closed = ::close(file.fd);
  file.fd = -1;
  if (written.ok() && closed != 0) written = SysError("close", temp, errno);
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  // rename() replaces the old file in one step; removing it first would leave a moment with no
  // configuration on disk at all.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return SysError("rename", path, err);
  }
  SyncFolder(folder);
  return common::Status::OK();
}

RemovedFiles RemoveStaleTemporaryFiles(const std::string& folder, std::filesystem::file_time_type now) {
  namespace fs = std::filesystem;
  RemovedFiles removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!IsTemporaryName(it->path().filename().native())) continue;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    auto written = it->last_write_time(entry_ec);
    if (entry_ec || now - written <= kStaleTemporaryAge) continue;
    std::uintmax_t size = it->file_size(entry_ec);
    if (entry_ec) size = 0;
    if (fs::remove(it->path(), entry_ec)) {
      ++removed.files;
      removed.bytes += size;
    }
  }
  return removed;
}

}  // namespace editor
