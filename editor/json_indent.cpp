#include "editor/json_indent.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace editor {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at text[pos] (a byte >= 0x80), or 0.
size_t Utf8SequenceLength(std::string_view text, size_t pos) {
  auto at = [&](size_t i) -> unsigned char { return pos + i < text.size() ? text[pos + i] : 0; };
  unsigned char lead = at(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (!IsContinuation(at(i))) return 0;
  return length;
}

// One pass over the text that checks it and, when `out` is set, writes the indented form.
class JsonScanner {
 public:
  JsonScanner(std::string_view text, std::string* out, int indent)
      : text_(text), out_(out), indent_(indent < 0 ? 0 : static_cast<size_t>(indent)) {}

  common::Status Run() {
    SkipSpace();
    for (;;) {
      common::Status step = Step();
      if (!step.ok()) return step;
      if (expect_ == Expect::kAfterValue && stack_.empty()) break;
    }
    SkipSpace();
    if (!AtEnd()) return Fail("after top-level value");
    return common::Status::OK();
  }

  // Bytes of the indented form, counted even when nothing is written; saturates above the limit.
  size_t indented_size() const { return size_; }
  // Deepest nesting of containers seen; an empty container counts as a level.
  size_t deepest() const { return deepest_; }

 private:
  enum class Expect { kValue, kKey, kAfterValue };

  common::Status Step() {
    SkipSpace();
    switch (expect_) {
      case Expect::kValue: return Value();
      case Expect::kKey: return Key();
      case Expect::kAfterValue: return AfterValue();
    }
    return common::Status::OK();
  }

  common::Status Value() {
    if (AtEnd()) return Fail("beginning of value");
    char c = text_[pos_];
    if (c == '{' || c == '[') return Open(c);
    common::Status scalar = c == '"' ? String() : (c == '-' || IsDigit(c)) ? Number() : Literal();
    if (scalar.ok()) expect_ = Expect::kAfterValue;
    return scalar;
  }

  // An object or array; an empty one stays on its line as {} or [].
  common::Status Open(char c) {
    if (stack_.size() >= kMaxJsonDepth) return common::Status::Error("exceeded max depth at offset " + std::to_string(pos_));
    deepest_ = std::max(deepest_, stack_.size() + 1);
    char close = c == '{' ? '}' : ']';
    Emit(text_.substr(pos_++, 1));
    SkipSpace();
    if (!AtEnd() && text_[pos_] == close) {
      Emit(text_.substr(pos_++, 1));
      expect_ = Expect::kAfterValue;
      return common::Status::OK();
    }
    stack_.push_back(c);
    NewLine();
    expect_ = c == '{' ? Expect::kKey : Expect::kValue;
    return common::Status::OK();
  }

  common::Status Key() {
    if (AtEnd() || text_[pos_] != '"') return Fail("beginning of object key string");
    common::Status key = String();
    if (!key.ok()) return key;
    SkipSpace();
    if (AtEnd() || text_[pos_] != ':') return Fail("after object key");
    ++pos_;
    Emit(": ");
    expect_ = Expect::kValue;
    return common::Status::OK();
  }

  common::Status AfterValue() {
    char open = stack_.back();
    char close = open == '{' ? '}' : ']';
    const char* where = open == '{' ? "after object key:value pair" : "after array element";
    if (AtEnd()) return Fail(where);
    char c = text_[pos_];
    if (c == ',') {
      ++pos_;
      Emit(",");
      NewLine();
      expect_ = open == '{' ? Expect::kKey : Expect::kValue;
      return common::Status::OK();
    }
    if (c != close) return Fail(where);
    ++pos_;
    stack_.pop_back();
    NewLine();
    Emit(std::string_view(&close, 1));
    return common::Status::OK();
  }

  // A string token, copied byte for byte.
  common::Status String() {
    size_t start = pos_++;
    for (;;) {
      if (AtEnd()) return Fail("in string literal");
      unsigned char c = text_[pos_];
      if (c == '"') break;
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        common::Status escape = Escape();
        if (!escape.ok()) return escape;
      } else if (c >= 0x80) {
        size_t length = Utf8SequenceLength(text_, pos_);
        if (length == 0) return common::Status::Error("invalid UTF-8 in string literal at offset " + std::to_string(pos_));
        pos_ += length;
      } else {
        ++pos_;
      }
    }
    ++pos_;
    Emit(text_.substr(start, pos_ - start));
    return common::Status::OK();
  }

  common::Status Escape() {
    ++pos_;
    if (AtEnd()) return Fail("in string escape code");
    char c = text_[pos_++];
    if (c != 'u') {
      if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) return FailAt(pos_ - 1, "in string escape code");
      return common::Status::OK();
    }
    for (int i = 0; i < 4; ++i, ++pos_)
      if (AtEnd() || !IsHexDigit(text_[pos_])) return Fail("in \\u hexadecimal character escape");
    return common::Status::OK();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, copied byte for byte.
  common::Status Number() {
    size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (AtEnd() || !IsDigit(text_[pos_])) return Fail("in numeric literal");
    if (text_[pos_] == '0') ++pos_;
    else SkipDigits();
    if (!AtEnd() && text_[pos_] == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(text_[pos_])) return Fail("after decimal point in numeric literal");
      SkipDigits();
    }
    if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (AtEnd() || !IsDigit(text_[pos_])) return Fail("in exponent of numeric literal");
      SkipDigits();
    }
    Emit(text_.substr(start, pos_ - start));
    return common::Status::OK();
  }

  common::Status Literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_[pos_] != word[0]) continue;
      for (size_t i = 0; i < word.size(); ++i, ++pos_)
        if (AtEnd() || text_[pos_] != word[i]) return Fail("in literal " + std::string(word));
      Emit(word);
      return common::Status::OK();
    }
    return Fail("beginning of value");
  }

  void SkipDigits() {
    while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
  }
  void SkipSpace() {
    while (!AtEnd() && IsJsonSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }

  common::Status Fail(const std::string& looking_for) { return FailAt(pos_, looking_for); }
  common::Status FailAt(size_t at, const std::string& looking_for) {
    if (at >= text_.size()) return common::Status::Error("unexpected end of JSON input");
    unsigned char c = text_[at];
    char shown[8];
    if (c >= 0x20 && c < 0x7F) std::snprintf(shown, sizeof shown, "'%c'", c);
    else std::snprintf(shown, sizeof shown, "0x%02x", c);
    return common::Status::Error(std::string("invalid character ") + shown + " " +
                                 (looking_for.starts_with("in ") || looking_for.starts_with("after ") ? "" : "looking for ") +
                                 looking_for + " at offset " + std::to_string(at));
  }

  void Emit(std::string_view bytes) {
    Count(bytes.size());
    if (out_) out_->append(bytes);
  }
  void NewLine() {
    size_t width = stack_.size() * indent_;
    Count(1 + width);
    if (!out_) return;
    out_->push_back('\n');
    out_->append(width, ' ');
  }
  void Count(size_t bytes) {
    if (size_ <= kMaxIndentedBytes) size_ += std::min(bytes, kMaxIndentedBytes + 1);
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string* out_;  // null when only checking or measuring
  size_t indent_;
  size_t size_ = 0;
  size_t deepest_ = 0;
  std::vector<char> stack_;  // '{' or '[' of each open container
  Expect expect_ = Expect::kValue;
};

}  // namespace

common::Status CheckJson(std::string_view text) { return JsonScanner(text, nullptr, 0).Run(); }

common::Status MeasureJson(std::string_view text, int indent, JsonShape& shape) {
  JsonScanner measure(text, nullptr, indent);
  common::Status checked = measure.Run();
  shape = checked.ok() ? JsonShape{measure.deepest(), measure.indented_size()} : JsonShape{};
  return checked;
}

common::Status IndentJson(std::string_view text, int indent, std::string& out) {
  out.clear();
  // Measured first, so an oversize result is refused before any of it is built.
  JsonScanner measure(text, nullptr, indent);
  common::Status checked = measure.Run();
  if (!checked.ok()) return checked;
  if (measure.indented_size() > kMaxIndentedBytes)
    return common::Status::Error("indented text would exceed " + std::to_string(kMaxIndentedBytes) + " bytes");
  out.reserve(measure.indented_size() + 1);  // room for the caller's final line break
  return JsonScanner(text, &out, indent).Run();
}

}  // namespace editor
