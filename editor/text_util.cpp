#include "editor/text_util.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace editor {
namespace {

// Multi-byte UTF-8 encodings of the Unicode white-space code points (besides ASCII).
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..200A
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space sequence at the front (0 when none).
size_t SpaceAtFront(std::string_view text) {
  if (text.empty()) return 0;
  if (IsAsciiSpace(text.front())) return 1;
  for (auto space : kUnicodeSpaces)
    if (text.starts_with(space)) return space.size();
  return 0;
}

size_t SpaceAtBack(std::string_view text) {
  if (text.empty()) return 0;
  if (IsAsciiSpace(text.back())) return 1;
  for (auto space : kUnicodeSpaces)
    if (text.ends_with(space)) return space.size();
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = SpaceAtFront(text)) text.remove_prefix(n);
  while (size_t n = SpaceAtBack(text)) text.remove_suffix(n);
  return text;
}

std::string_view StripBom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return ToLowerAscii(text.substr(text.size() - suffix.size())) == ToLowerAscii(suffix);
}

std::vector<std::string_view> SplitAny(std::string_view text, const std::vector<std::string_view>& separators) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto sep = std::find_if(separators.begin(), separators.end(),
                            [&](std::string_view s) { return !s.empty() && text.substr(i).starts_with(s); });
    if (sep == separators.end()) {
      ++i;
      continue;
    }
    pieces.push_back(text.substr(start, i - start));
    i += sep->size();
    start = i;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace editor
