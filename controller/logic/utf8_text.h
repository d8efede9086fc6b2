// Small UTF-8 helpers for texts viewers and script authors write: stepping through code points
// (a bad byte is one U+FFFD, never a crash or a skipped character), trimming Unicode white space,
// and cutting a text to a number of characters. Pure functions; any task.
#pragma once

#include <cstddef>
#include <string_view>

namespace logic {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point starting at text[*at], advancing *at past it. A malformed or truncated sequence
// is U+FFFD and advances one byte. Requires *at < text.size().
char32_t NextCodePoint(std::string_view text, std::size_t* at);

// White space as Unicode defines it (ASCII blanks, no-break and ideographic spaces...).
bool IsUnicodeSpace(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view text);

// The first `maxChars` characters of the text (all of it when shorter).
std::string_view FirstChars(std::string_view text, std::size_t maxChars);

}  // namespace logic
