// The lists behind the page's pickers: sound files below "mp3" and gift names from "礼物清单.json"
// and the talk scripts in "话术", all looked up in the working folder on every call, so a file
// dropped there shows up after the page's refresh button. Any task may call these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace editor {

inline constexpr std::string_view kSoundFolder = "mp3";
inline constexpr std::string_view kTalkFolder = "话术";
inline constexpr std::string_view kGiftListFile = "礼物清单.json";

// Paths of the .mp3 files (any letter case) below <folder>/mp3, relative to `folder` with "/" as
// separator, sorted byte-wise. A missing folder gives an empty list.
std::vector<std::string> ListSoundFiles(const std::string& folder);

// Gift names, trimmed, without empty or repeated ones: first the gift list file (only `platform`'s
// list when it is not empty after trimming, else every platform's in sorted order), then the
// "##" lines of the talk scripts whose file names contain "礼物".
std::vector<std::string> ListGiftNames(const std::string& folder, std::string_view platform);

// The gift names of one talk-script line, untrimmed of duplicates: empty unless the line (trimmed,
// byte-order mark removed) starts with "##".
std::vector<std::string> GiftNamesOfLine(std::string_view line);

}  // namespace editor
