#include "controller/logic/talk_scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "controller/logic/utf8_text.h"

namespace logic {

namespace {

// Names other streamers used for themselves in shared scripts; read out as "主播".
constexpr std::array<std::string_view, 2> kStreamerNicknames{"主包", "播主"};
constexpr std::string_view kStreamer = "主播";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool EndsWithTxt(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".txt";
}

// The whole file, if it is a regular file. Opened without blocking, so a pipe named like a script
// cannot hang the load; anything but a regular file is `*regular` false.
common::Status ReadRegularFile(const std::string& path, std::string* text, bool* regular) {
  *regular = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::Status::Error(std::strerror(errno));
  struct stat st {};
  common::Status result;
  if (::fstat(fd, &st) != 0) {
    result = common::Status::Error(std::strerror(errno));
  } else if (S_ISREG(st.st_mode)) {
    *regular = true;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      if (text->size() + static_cast<std::size_t>(n) > kMaxScriptFileBytes) {
        result = common::Status::Error("file larger than " + std::to_string(kMaxScriptFileBytes) + " bytes");
        break;
      }
      text->append(buffer, static_cast<std::size_t>(n));
    }
    if (n < 0) result = common::Status::Error(std::strerror(errno));
  }
  ::close(fd);
  return result;
}

// The names of the folder's regular "*.txt" files, sorted byte-wise.
std::vector<std::string> ScriptFileNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!EndsWithTxt(name)) continue;
    struct stat st {};
    // A folder named like a script is not one; a link to a regular file is.
    if (::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// "## key" -> "key"; false for any other line. "##" alone is no heading (the key needs text).
bool HeadingKey(std::string_view line, std::string* key) {
  if (line.size() < 3 || line.substr(0, 2) != "##") return false;
  std::size_t at = 2;
  while (at < line.size() && IsAsciiBlank(line[at])) ++at;
  if (at == line.size()) return false;
  *key = std::string(TrimUnicodeSpace(line.substr(at)));
  return true;
}

// The line without a leading list number ("1. "), names replaced.
std::string ScriptLine(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && IsAsciiDigit(line[at])) ++at;
  if (at > 0 && at < line.size() && line[at] == '.') {
    ++at;
    while (at < line.size() && IsAsciiBlank(line[at])) ++at;
    line.remove_prefix(at);
  }
  std::string text(line);
  for (std::string_view name : kStreamerNicknames) {
    for (auto pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + kStreamer.size()))
      text.replace(pos, name.size(), kStreamer);
  }
  return text;
}

}  // namespace

void ParseScriptSections(std::string_view text, ScriptSections* sections) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  std::vector<std::string>* current = nullptr;  // lines before the first heading belong nowhere
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = TrimUnicodeSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    std::string key;
    if (HeadingKey(line, &key)) {
      current = &(*sections)[key];
      current->clear();  // a key seen again starts afresh
      continue;
    }
    if (current == nullptr) continue;
    std::string kept = ScriptLine(line);
    if (!kept.empty()) current->push_back(std::move(kept));
  }
}

std::vector<std::string_view> ScriptKeyWords(std::string_view key) {
  for (std::string_view separator : {std::string_view("，"), std::string_view(",")}) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      const std::size_t at = key.find(separator, start);
      parts.push_back(key.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + separator.size();
    }
    if (parts.size() > 1) return parts;
  }
  return {key};
}

namespace {

ScriptData& MutableScripts() {
  static auto* scripts = new ScriptData();  // read by tasks until the process exits
  return *scripts;
}

}  // namespace

common::Status loadScriptsFromFile(const std::string& path, ScriptSections* sections) {
  std::string text;
  bool regular = false;
  common::Status read = ReadRegularFile(path, &text, &regular);
  if (!read.ok()) return read;
  if (!regular) return common::Status::Error("not a regular file");
  ParseScriptSections(text, sections);
  return common::Status::OK();
}

common::Status LoadScriptsFromDir(const std::string& folder, ScriptData* scripts) {
  const std::vector<std::string> names = ScriptFileNames(folder);
  if (names.empty()) return common::Status::Error("目录 " + folder + " 中没有找到txt文件");
  ScriptData loaded;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    ScriptSections sections;
    if (common::Status read = loadScriptsFromFile(path, &sections); !read.ok())
      return common::Status::Error("读取文件 " + path + " 失败: " + read.message());
    for (const auto& [key, lines] : sections) {
      for (std::string_view word : ScriptKeyWords(key)) {
        word = TrimUnicodeSpace(word);
        if (!word.empty()) loaded.KeyIndex[std::string(word)] = key;
      }
    }
    loaded.Categories[name.substr(0, name.size() - 4)] = std::move(sections);
  }
  *scripts = std::move(loaded);
  return common::Status::OK();
}

const ScriptData& Scripts() { return MutableScripts(); }

void LoadTalkScripts() {
  ScriptData loaded;
  if (LoadScriptsFromDir(kTalkScriptFolder, &loaded).ok()) MutableScripts() = std::move(loaded);
}

}  // namespace logic
