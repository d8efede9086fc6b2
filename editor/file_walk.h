// Recursive walk over a folder in a fixed order (names sorted byte-wise within each folder), so
// lists built from it do not change between calls. Directory links are not followed, so a link
// loop cannot trap the walk; unreadable folders are skipped. Any task may call it.
#pragma once

#include <filesystem>
#include <functional>

namespace editor {

// Calls `visit` for every entry below `root` that is not a directory. A missing root visits nothing.
void WalkFiles(const std::filesystem::path& root, const std::function<void(const std::filesystem::path&)>& visit);

}  // namespace editor
