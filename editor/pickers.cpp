#include "editor/pickers.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "editor/file_walk.h"
#include "editor/regular_file.h"
#include "editor/text_util.h"

namespace editor {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The file's text, or nothing when it cannot be read; special files are skipped without waiting.
std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::string text;
  if (!ReadRegularFile(path.string(), text).ok()) return std::nullopt;
  return text;
}

// Adds trimmed, non-empty names not seen before, keeping the order of first appearance.
class NameList {
 public:
  void Add(std::string_view name) {
    std::string trimmed(TrimSpace(name));
    if (trimmed.empty() || !seen_.insert(trimmed).second) return;
    names_.push_back(std::move(trimmed));
  }
  std::vector<std::string> Take() { return std::move(names_); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> names_;
};

// The gift list file: platform name -> list of gift names. Anything else in it fails the whole file.
std::optional<std::map<std::string, std::vector<std::string>>> DecodeGiftList(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(StripBom(text), ec);
  if (ec || !root.is_object()) return std::nullopt;
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& [platform, names] : root.get_object()) {
    auto& list = lists[std::string(platform)];
    list.clear();
    if (names.is_null()) continue;
    if (!names.is_array()) return std::nullopt;
    for (const auto& name : names.get_array()) {
      if (name.is_null()) continue;
      if (!name.is_string()) return std::nullopt;
      list.emplace_back(name.get_string());
    }
  }
  return lists;
}

void AddFromGiftList(const fs::path& file, std::string_view platform, NameList& names) {
  auto text = ReadWholeFile(file);
  if (!text) return;
  auto lists = DecodeGiftList(*text);
  if (!lists) return;
  if (!platform.empty()) {
    auto it = lists->find(std::string(platform));
    if (it != lists->end())
      for (const auto& name : it->second) names.Add(name);
    return;
  }
  for (const auto& [_, list] : *lists)  // std::map iterates platforms in sorted order
    for (const auto& name : list) names.Add(name);
}

void AddFromTalkScript(const fs::path& file, NameList& names) {
  auto text = ReadWholeFile(file);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    for (const auto& name : GiftNamesOfLine(line)) names.Add(name);
  }
}

}  // namespace

std::vector<std::string> ListSoundFiles(const std::string& folder) {
  std::vector<std::string> items;
  fs::path base(folder);
  WalkFiles(base / kSoundFolder, [&](const fs::path& file) {
    if (EndsWithIgnoreCase(file.filename().native(), ".mp3"))
      items.push_back(file.lexically_relative(base).generic_string());
  });
  std::sort(items.begin(), items.end());
  return items;
}

std::vector<std::string> GiftNamesOfLine(std::string_view line) {
  line = TrimSpace(StripBom(TrimSpace(line)));
  if (!line.starts_with("##")) return {};
  size_t hashes = line.find_first_not_of('#');
  line.remove_prefix(hashes == std::string_view::npos ? line.size() : hashes);
  std::vector<std::string> names;
  for (auto piece : SplitAny(line, {",", ";", "、", "，", "；"})) {
    auto name = TrimSpace(piece);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> ListGiftNames(const std::string& folder, std::string_view platform) {
  NameList names;
  fs::path base(folder);
  AddFromGiftList(base / kGiftListFile, TrimSpace(platform), names);
  WalkFiles(base / kTalkFolder, [&](const fs::path& file) {
    const std::string name = file.filename().string();
    if (EndsWithIgnoreCase(name, ".txt") && name.find("礼物") != std::string::npos) AddFromTalkScript(file, names);
  });
  return names.Take();
}

}  // namespace editor
