// Checks and re-indents JSON text token by token, so that what the operator wrote survives a save:
// members keep their order (duplicates included), and strings and numbers keep their exact bytes
// (0.5 stays 0.5, 1e3 stays 1e3, escapes stay escapes). Only white space between tokens changes.
// Pure functions; the save handler calls them from its connection's task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"

namespace editor {

// Deeper nesting is rejected as not valid: no hand-written configuration comes near it, and the
// indentation of such text would grow with the square of its depth.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// A re-indented text larger than this is refused rather than built in memory.
inline constexpr std::size_t kMaxIndentedBytes = 256u << 20;

// OK when `text` is exactly one JSON value (RFC 8259, UTF-8), optionally surrounded by white space.
// The error message names the offending character and its byte offset.
common::Status CheckJson(std::string_view text);

struct JsonShape {
  std::size_t depth = 0;          // deepest nesting of arrays and objects; an empty one counts
  std::size_t indented_size = 0;  // bytes IndentJson would write (more than kMaxIndentedBytes: too big)
};

// Checks `text` as CheckJson does and, when it is valid, tells its shape for the given indent.
common::Status MeasureJson(std::string_view text, int indent, JsonShape& shape);

// Writes `text` into `out` with no prefix and `indent` spaces per level, one member or element a
// line, ":" followed by one space, empty objects and arrays kept as {} and [], and no final line
// break. Fails (leaving `out` unspecified) when `text` is not valid JSON or the result would be
// larger than kMaxIndentedBytes.
common::Status IndentJson(std::string_view text, int indent, std::string& out);

}  // namespace editor
