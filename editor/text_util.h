// Small text helpers shared by the editor's handlers: white-space trimming with the same notion of
// "space" as the operator's editors (ASCII and Unicode spaces), and ASCII case folding.
// Pure functions; any task may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace editor {

// Removes leading and trailing white space: ASCII spaces and control spaces, NEL, no-break space
// and the Unicode space separators (for example the ideographic space U+3000).
std::string_view TrimSpace(std::string_view text);

// Removes one leading UTF-8 byte-order mark (EF BB BF), if any.
std::string_view StripBom(std::string_view text);

std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix);

// Splits at any of the given separators (each a UTF-8 sequence); pieces are returned untrimmed.
std::vector<std::string_view> SplitAny(std::string_view text, const std::vector<std::string_view>& separators);

}  // namespace editor
