#include "editor/file_walk.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace editor {

void WalkFiles(const std::filesystem::path& root, const std::function<void(const std::filesystem::path&)>& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  if (ec) return;
  std::vector<std::filesystem::directory_entry> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  for (const auto& entry : entries) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) WalkFiles(entry.path(), visit);
    else visit(entry.path());
  }
}

}  // namespace editor
