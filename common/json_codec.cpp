// The non-template half of the JSON record codec: parsing, UTF-8 repair,
// escaping and number formatting, and the error texts.
#include "common/json_codec.h"

#include <charconv>
#include <cmath>

#include <boost/json/parser.hpp>

namespace common::json_detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), or 0.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t left) {
  const unsigned char lead = p[0];
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;  // stray continuation byte or overlong form
  if (lead < 0xE0) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (lead < 0xF0) {
    // E0 must not be overlong; ED must not encode a surrogate.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return left >= 3 && p[1] >= low && p[1] <= high && continuation(p[2]) ? 3 : 0;
  }
  if (lead < 0xF5) {
    // F0 must not be overlong; F4 must stay at or below U+10FFFF.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && p[1] >= low && p[1] <= high && continuation(p[2]) &&
                   continuation(p[3])
               ? 4
               : 0;
  }
  return 0;
}

// Offset of the first byte that is not part of valid UTF-8, or text.size().
std::size_t FirstInvalidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(p + i, text.size() - i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

// The four hexadecimal digits at `at` as a UTF-16 code unit; false when they are not all there.
bool CodeUnitAt(std::string_view text, std::size_t at, unsigned& unit) {
  if (at + 4 > text.size()) return false;
  unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
    else return false;
    unit = unit * 16 + digit;
  }
  return true;
}

bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// True when a \u escape of a low surrogate starts at `at`.
bool LowSurrogateEscapeAt(std::string_view text, std::size_t at) {
  unsigned unit;
  return at + 1 < text.size() && text[at] == '\\' && text[at + 1] == 'u' &&
         CodeUnitAt(text, at + 2, unit) && IsLowSurrogate(unit);
}

// A \u escape of a lone UTF-16 surrogate is well-formed JSON that the parser
// refuses; a nickname cut in the middle of an emoji carries one. Each becomes
// \ufffd, which has the same length, so the byte offsets of parse errors stay
// true. Returns `text` itself when there is none, else the repaired copy held
// in `scratch`. Backslashes come only in pairs with the character they escape
// (outside strings the text is not JSON anyway), so an escaped backslash
// before "u" is never taken for an escape.
std::string_view ReplaceLoneSurrogates(std::string_view text, std::string& scratch) {
  bool copied = false;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i)) {
    unsigned unit;
    if (text[i + 1] != 'u' || !CodeUnitAt(text, i + 2, unit)) {
      i += 2;
      continue;
    }
    const std::size_t next = i + 6;
    if (IsHighSurrogate(unit) && LowSurrogateEscapeAt(text, next)) {
      i = next + 6;  // a proper pair
      continue;
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      if (!copied) scratch.assign(text);
      copied = true;
      scratch.replace(i, 6, "\\ufffd");
    }
    i = next;
  }
  return copied ? std::string_view(scratch) : text;
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "integer";
    case boost::json::kind::double_: return "number with fraction or exponent";
    case boost::json::kind::string: return "text";
    case boost::json::kind::array: return "list";
    case boost::json::kind::object: return "record";
  }
  return "unknown";
}

std::string PathText(const PathNode& at) {
  std::vector<const PathNode*> chain;
  for (const PathNode* n = &at; n != nullptr && n->parent != nullptr; n = n->parent) {
    chain.push_back(n);
  }
  if (chain.empty()) return "document";
  std::string text;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const PathNode& n = **it;
    if (n.is_index) {
      text += '[' + std::to_string(n.index) + ']';
      continue;
    }
    if (!text.empty()) text += '.';
    std::string key;  // error texts stay valid UTF-8 too
    AssignRepairedUtf8(key, n.key);
    text += key;
  }
  return text;
}

// Escapes one string's body; the caller writes the quotes.
void AppendEscapedBody(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t run_start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(text.data() + run_start, i - run_start); };
  while (i < text.size()) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(p + i, text.size() - i);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += kReplacement;
        }
    }
    run_start = ++i;
  }
  flush();
}

}  // namespace

void Errors::WrongType(const PathNode& at, std::string_view expected,
                       const boost::json::value& got) {
  if (any()) return;
  first_ = PathText(at);
  first_ += ": expected ";
  first_ += expected;
  first_ += ", got ";
  first_ += KindName(got);
}

void Errors::OutOfRange(const PathNode& at) {
  if (any()) return;
  first_ = PathText(at) + ": number out of range";
}

Status ParseDocument(std::string_view text, boost::json::storage_ptr storage,
                     boost::json::value& out) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::string repaired;
  text = ReplaceLoneSurrogates(text, repaired);
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  options.allow_invalid_utf8 = true;
  unsigned char parser_stack[4096];
  boost::json::parser parser(boost::json::storage_ptr(), options, parser_stack,
                             sizeof parser_stack);
  parser.reset(std::move(storage));
  boost::system::error_code ec;
  const std::size_t consumed = parser.write(text.data(), text.size(), ec);
  if (ec) {
    return Status::Error("not well-formed JSON at byte " + std::to_string(consumed) +
                         ": " + ec.message());
  }
  out = parser.release();
  return Status::OK();
}

void AssignRepairedUtf8(std::string& out, std::string_view in) {
  std::size_t bad = FirstInvalidUtf8(in);
  if (bad == in.size()) {
    out.assign(in);
    return;
  }
  out.assign(in.substr(0, bad));
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = bad;
  while (i < in.size()) {
    const std::size_t n = Utf8SequenceLength(p + i, in.size() - i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(in.data() + i, n);
      i += n;
    }
  }
}

boost::json::value CopyRepaired(const boost::json::value& in) {
  switch (in.kind()) {
    case boost::json::kind::string: {
      std::string text;
      AssignRepairedUtf8(text, in.get_string());
      return boost::json::value(text);
    }
    case boost::json::kind::array: {
      boost::json::array copy;
      copy.reserve(in.get_array().size());
      for (const auto& item : in.get_array()) copy.push_back(CopyRepaired(item));
      return copy;
    }
    case boost::json::kind::object: {
      boost::json::object copy;
      copy.reserve(in.get_object().size());
      for (const auto& member : in.get_object()) {
        std::string key;
        AssignRepairedUtf8(key, member.key());
        copy.insert_or_assign(key, CopyRepaired(member.value()));
      }
      return copy;
    }
    default:
      return boost::json::value(in, boost::json::storage_ptr());
  }
}

bool KeyEqualsLower(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower;
}

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  AppendEscapedBody(out, text);
  out += '"';
}

void AppendInteger(std::string& out, long long number) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out.append(buffer, end);
}

void AppendUnsigned(std::string& out, unsigned long long number) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out.append(buffer, end);
}

void AppendDouble(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";  // JSON has no infinity or NaN
    return;
  }
  char buffer[32];
  // Shortest text that reads back as the same double.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out.append(buffer, end);
}

void AppendValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: AppendInteger(out, value.get_int64()); return;
    case boost::json::kind::uint64: AppendUnsigned(out, value.get_uint64()); return;
    case boost::json::kind::double_: AppendDouble(out, value.get_double()); return;
    case boost::json::kind::string: AppendString(out, value.get_string()); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, member.key());
        out += ':';
        AppendValue(out, member.value());
      }
      out += '}';
      return;
    }
  }
}

boost::json::value ParseEncoded(std::string_view text) {
  boost::json::value value;
  // Our own output is always well-formed; only a record nested deeper than
  // the depth cap could fail, and then the value stays null.
  if (!ParseDocument(text, boost::json::storage_ptr(), value).ok()) return nullptr;
  return value;
}

}  // namespace common::json_detail
