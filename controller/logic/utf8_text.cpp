#include "controller/logic/utf8_text.h"

namespace logic {

char32_t NextCodePoint(std::string_view text, std::size_t* at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*at);
  std::size_t length;
  char32_t c;
  if (lead < 0x80) {
    ++*at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07;
  } else {
    ++*at;
    return kReplacementChar;
  }
  if (*at + length > text.size()) {
    ++*at;
    return kReplacementChar;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(*at + i) & 0xC0) != 0x80) {
      ++*at;
      return kReplacementChar;
    }
    c = (c << 6) | (byte(*at + i) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not characters.
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    ++*at;
    return kReplacementChar;
  }
  *at += length;
  return c;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!IsUnicodeSpace(NextCodePoint(text, &next))) break;
    begin = next;
  }
  // From the front again, remembering where the last non-space character ended.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    if (!IsUnicodeSpace(NextCodePoint(text, &at))) end = at;
  }
  return text.substr(begin, end - begin);
}

std::string_view FirstChars(std::string_view text, std::size_t maxChars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < maxChars && at < text.size(); ++n) NextCodePoint(text, &at);
  return text.substr(0, at);
}

}  // namespace logic
