// Talk scripts: the text files in the folder "话术", one category per file, each a list of
// sections ("## key" lines) holding lines the streamer can read out. Loaded once at process start
// into Scripts(); the editor reads the same format for its gift pickers. Loading may be called from
// any task; Scripts() is written once at start-up and read-only afterwards.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace logic {

// Section key -> its lines, in file order.
using ScriptSections = std::map<std::string, std::vector<std::string>>;

struct ScriptData {
  std::map<std::string, ScriptSections> Categories;  // file name without ".txt" -> its sections
  std::map<std::string, std::string> KeyIndex;       // one keyword -> the section key naming it
};

inline constexpr char kTalkScriptFolder[] = "话术";
// Largest script file read. Scripts are a few KiB; a bigger file is an error, not a memory sink.
inline constexpr std::size_t kMaxScriptFileBytes = 16 << 20;

// Every regular "*.txt" file of `folder` (any letter case of the extension), in byte order of
// their names; fails when there is none or a file cannot be read.
common::Status LoadScriptsFromDir(const std::string& folder, ScriptData* scripts);
// The sections of one file. A leading byte-order mark is skipped; lines may be of any length.
common::Status loadScriptsFromFile(const std::string& path, ScriptSections* sections);

// The sections of a script file's text, added to `sections`: "## key" lines open a section (a key
// seen again starts afresh), other lines go to the open section without a leading list number
// ("1. "), blank lines and lines before the first heading are dropped. Pure; any task.
void ParseScriptSections(std::string_view text, ScriptSections* sections);
// The keywords of a section key: its parts split at "，", or at "," when that gives a single part.
std::vector<std::string_view> ScriptKeyWords(std::string_view key);

// The process's scripts: empty until LoadTalkScripts, and when the folder could not be loaded.
const ScriptData& Scripts();
// Start-up step: loads the folder "话术" of the working directory into Scripts(); an error leaves
// it empty and is not reported. Call once, before any task reads Scripts().
void LoadTalkScripts();

}  // namespace logic
