// The editor's JSON text handling on what an operator typed or a file held: the checker, the
// measure and the re-indenter (which must agree with each other and with Boost.JSON on what is
// valid, keep the document's values, and give a text that indents to itself), and the writer of
// long texts as JSON strings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "editor/json_indent.h"
#include "editor/json_text.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace json = boost::json;

// Boost.JSON's strict reading of the same text, on a pool that frees everything at once (so a
// deep document costs no deep recursion to destroy).
enum class Verdict { kValid, kInvalid, kExponentTooLarge };

// Boost.JSON refuses an exponent beyond the range of int, which the grammar (and so the checker)
// allows; that is told apart.
Verdict BoostParse(std::string_view text, json::monotonic_resource& pool, json::value* out = nullptr) {
  json::parse_options options;
  options.max_depth = editor::kMaxJsonDepth;
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec, &pool, options);
  if (out != nullptr && !ec) *out = std::move(parsed);
  if (ec == json::error::exponent_overflow) return Verdict::kExponentTooLarge;
  return ec ? Verdict::kInvalid : Verdict::kValid;
}
bool BoostParses(std::string_view text, json::monotonic_resource& pool, json::value* out = nullptr) {
  return BoostParse(text, pool, out) == Verdict::kValid;
}

unsigned HexUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return 0;
  unsigned unit = 0;
  for (char c : text.substr(at, 4)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return 0;
    unit = unit * 16 + unsigned(digit);
  }
  return unit;
}

// The text with every \u escape of a lone UTF-16 surrogate written as \ufffd. Such an escape is
// valid JSON text to the checker (and to the controller, which reads it as U+FFFD) but an error
// to Boost.JSON: the one place the two may differ.
std::string WithoutLoneSurrogates(std::string_view text) {
  auto high = [](unsigned u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto low = [](unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const unsigned unit = text[i + 1] == 'u' ? HexUnit(text, i + 2) : 0;
    const bool pair = high(unit) && text.substr(i + 6, 2) == "\\u" && low(HexUnit(text, i + 8));
    const std::size_t length = pair ? 12 : text[i + 1] == 'u' ? 6 : 2;
    out += (high(unit) || low(unit)) && !pair ? std::string_view("\\ufffd") : text.substr(i, length);
    i += length;
  }
  return out;
}

void CheckIndent(std::string_view text, int indent, bool comparable) {
  editor::JsonShape shape;
  FUZZ_CHECK(editor::MeasureJson(text, indent, shape).ok());
  if (shape.indented_size > editor::kMaxIndentedBytes) return;
  std::string indented;
  FUZZ_CHECK(editor::IndentJson(text, indent, indented).ok());
  FUZZ_CHECK(indented.size() == shape.indented_size);
  std::string again;
  FUZZ_CHECK(editor::IndentJson(indented, indent, again).ok() && again == indented);
  if (!comparable) return;
  // The same document, value for value.
  json::monotonic_resource pool;
  json::value before, after;
  FUZZ_CHECK(BoostParses(WithoutLoneSurrogates(text), pool, &before));
  FUZZ_CHECK(BoostParses(WithoutLoneSurrogates(indented), pool, &after) && fuzz::SameDocument(before, after));
}

void CheckStringWriter(std::string_view text) {
  std::string out = "x";
  editor::AppendJsonString(out, text);
  FUZZ_CHECK(out.size() == 1 + editor::JsonStringSize(text));
  // A JSON string holding exactly the text; only invalid UTF-8 (copied as it is) can spoil it.
  json::monotonic_resource pool;
  json::value parsed;
  if (BoostParses(std::string_view(out).substr(1), pool, &parsed)) {
    FUZZ_CHECK(parsed.is_string() && parsed.get_string() == text);
  } else {
    FUZZ_CHECK(std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const bool valid = editor::CheckJson(text).ok();
  json::monotonic_resource pool;
  const Verdict boost = BoostParse(WithoutLoneSurrogates(text), pool);
  FUZZ_CHECK(valid ? boost != Verdict::kInvalid : boost != Verdict::kValid);
  if (valid) CheckIndent(text, static_cast<int>(size % 9), boost == Verdict::kValid);
  CheckStringWriter(text);
  return 0;
}
