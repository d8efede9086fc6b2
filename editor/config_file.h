// Reading and writing the configuration file as raw text. Reads happen on every load and status
// request, so the page always sees what is on disk; writes replace the file atomically, so the
// controller never reads half a file. Any task may call these; they share no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/status.h"

namespace editor {

struct RawFile {
  std::string content;  // without a leading byte-order mark
  bool exists = false;
};

// What a configuration that is not there yet reads as.
inline constexpr std::string_view kEmptyConfig = "{\n}";

// Reads the whole file. A missing file is not an error: it reads as kEmptyConfig with exists false.
// Anything but a regular file in its place (a folder, a FIFO) is an error, reported at once.
common::Status ReadFileRaw(const std::string& path, RawFile& out);

// Writes `bytes` to a temporary file ".livedata-XXXXXX" beside `path`, flushes it to the disk and
// renames it over `path`, so a reader sees either the old or the new file, never a mix, and a crash
// mid-way leaves the old file in place. An existing file's permission bits are kept.
common::Status AtomicWrite(const std::string& path, std::string_view bytes);

// AtomicWrite's temporary files are named kTemporaryPrefix followed by six letters or digits.
inline constexpr std::string_view kTemporaryPrefix = ".livedata-";

// A save never takes this long, so a temporary file untouched for longer was left behind by an
// editor that was killed mid-save.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

struct RemovedFiles {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
};

// Removes from `folder` (not its subfolders) AtomicWrite's temporary files last written more than
// kStaleTemporaryAge before `now`. Only regular files named exactly like ours are touched; links,
// folders and every other name stay. Called once at start-up.
RemovedFiles RemoveStaleTemporaryFiles(const std::string& folder, std::filesystem::file_time_type now);

}  // namespace editor
