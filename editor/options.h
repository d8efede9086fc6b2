// The editor's command line. Options take one leading dash (two are accepted too); a value follows
// as the next argument or after "="; a flag stands alone or takes =true / =false. Parsed once by
// main before anything else starts.
#pragma once

#include <string>
#include <vector>

namespace editor {

inline constexpr const char* kDefaultAddr = "127.0.0.1:8770";

struct Options {
  std::string addr = kDefaultAddr;
  std::string file;         // empty: look for liveData.json beside the program, then here
  bool no_browser = false;
  bool app_window = true;
  int indent = 4;           // spaces per level when saving
};

struct ParsedOptions {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Options options;
  std::string error;  // set with kError, for example "flag provided but not defined: -x"
};

// `args` without the program name.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// The help text, one option a block, listed by name.
std::string Usage(const std::string& program);

}  // namespace editor
