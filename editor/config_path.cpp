#include "editor/config_path.h"

#include <filesystem>
#include <system_error>

namespace editor {
namespace {

namespace fs = std::filesystem;

common::Status Absolute(const fs::path& path, std::string& out) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return common::Status::Error("cannot make " + path.string() + " absolute: " + ec.message());
  out = absolute.lexically_normal().string();
  return common::Status::OK();
}

}  // namespace

common::Status ResolvePathFrom(const std::string& file, const std::string& program_folder, std::string& out) {
  if (!file.empty()) return Absolute(file, out);
  if (!program_folder.empty()) {
    fs::path beside = fs::path(program_folder) / kConfigFileName;
    std::error_code ec;
    if (fs::is_regular_file(beside, ec)) return Absolute(beside, out);
  }
  return Absolute(kConfigFileName, out);
}

common::Status ResolvePath(const std::string& file, std::string& out) {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  return ResolvePathFrom(file, ec ? std::string() : program.parent_path().string(), out);
}

}  // namespace editor
