#include "editor/json_text.h"

#include <array>
#include <cstring>

namespace editor {
namespace {

// 0: copy as is; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr std::array<char, 256> MakeEscapeTable() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscape = MakeEscapeTable();

}  // namespace

size_t JsonStringSize(std::string_view text) {
  size_t size = text.size() + 2;
  for (unsigned char c : text)
    if (char escape = kEscape[c]) size += escape == 'u' ? 5 : 1;
  return size;
}

void AppendJsonString(std::string& out, std::string_view text) {
  // Sized once, then filled run by run: no growing while writing.
  size_t start = out.size();
  out.resize(start + JsonStringSize(text));
  char* write = out.data() + start;
  *write++ = '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char escape = kEscape[c];
    if (!escape) continue;
    std::memcpy(write, text.data() + run, i - run);
    write += i - run;
    run = i + 1;
    *write++ = '\\';
    *write++ = escape;
    if (escape == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      *write++ = '0';
      *write++ = '0';
      *write++ = kHex[c >> 4];
      *write++ = kHex[c & 0xF];
    }
  }
  std::memcpy(write, text.data() + run, text.size() - run);
  write += text.size() - run;
  *write = '"';
}

}  // namespace editor
