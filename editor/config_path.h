// Where the configuration lives. Resolved once by main at start-up; the folder of the result is the
// working folder in which the controller, "mp3", "话术" and the gift list are looked up.
#pragma once

#include <string>

#include "common/status.h"

namespace editor {

inline constexpr const char* kConfigFileName = "liveData.json";

// `file` made absolute when given; else liveData.json beside this program when it exists; else
// liveData.json in the current directory (whether it exists or not), made absolute.
common::Status ResolvePath(const std::string& file, std::string& out);

// Like ResolvePath, with the program's folder given, so tests need not place files beside the
// test binary.
common::Status ResolvePathFrom(const std::string& file, const std::string& program_folder, std::string& out);

}  // namespace editor
