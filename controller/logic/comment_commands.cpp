#include "controller/logic/comment_commands.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "controller/logic/utf8_text.h"

namespace logic {

namespace {

constexpr std::int64_t kStrengthMin = 0, kStrengthMax = 100;

// The command words of the skills, never read aloud.
constexpr std::array<const char*, 6> kCommandWords = {"签到", "复活", "我要猪猪", "用卡", "撤回", "我要验牌"};

// `prefix` followed by one or more digits, anywhere in `text`.
bool HasPrefixedNumber(const std::string& text, const std::string& prefix) {
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const std::size_t digit = at + prefix.size();
    if (digit < text.size() && text[digit] >= '0' && text[digit] <= '9') return true;
  }
  return false;
}

ExtractedNumber Extract(const std::string& input, const std::string& prefix) {
  if (input.rfind(prefix, 0) != 0) return {0, "无效的格式: " + input + "，应以“" + prefix + "”开头"};
  const std::string rest = input.substr(prefix.size());
  const char* first = rest.data();
  const char* last = first + rest.size();
  if (first != last && *first == '+') ++first;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec == std::errc::result_out_of_range) return {0, "转换数字失败: parsing \"" + rest + "\": value out of range"};
  if (ec != std::errc() || end != last || first == last || (first != rest.data() && *first == '-'))
    return {0, "转换数字失败: parsing \"" + rest + "\": invalid syntax"};
  if (n < kStrengthMin || n > kStrengthMax) return {0, "数字超出范围，必须在 0-100 之间"};
  return {n, ""};
}

bool InCjkBlocks(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0x2CEB0 && c <= 0x2EBEF) || (c >= 0x30000 && c <= 0x3134F);
}

}  // namespace

ExtractedNumber ExtractNumber(const std::string& input) { return Extract(input, "力度"); }
ExtractedNumber ExtractNumber2(const std::string& input) { return Extract(input, "Power"); }

bool isPureNumeric(const std::string& text) {
  if (text.empty()) return false;
  std::int64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const char* digits = (*first == '+' || *first == '-') ? first + 1 : first;
  auto [end, ec] = std::from_chars(digits, last, v);
  if (ec == std::errc() && end == last && digits != last) return true;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool PinBallSepakValidateString(const std::string& text) {
  if (isPureNumeric(text)) return false;
  for (const char* word : kCommandWords)
    if (text.find(word) != std::string::npos) return false;
  return !HasPrefixedNumber(text, "仓") && !HasPrefixedNumber(text, "力度");
}

bool DecimalAboveZero(const std::string& text) {
  std::int64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, v);
  return ec == std::errc() && end == last && first != last && v > 0;
}

bool IsSteeringCommand(std::string_view content) {
  if (content.empty()) return false;
  for (char c : content)
    if (c != '2' && c != '4' && c != '6' && c != '8') return false;
  return true;
}

std::int64_t CountChinese(std::string_view text) {
  std::int64_t n = 0;
  for (std::size_t at = 0; at < text.size();) n += InCjkBlocks(NextCodePoint(text, &at));
  return n;
}

std::optional<int> SimilarityPercent(std::string_view reply) {
  std::optional<long> value;
  for (std::size_t at = 0; at < reply.size();) {
    const char32_t c = NextCodePoint(reply, &at);
    int digit = c >= '0' && c <= '9' ? int(c - '0') : (c >= 0xFF10 && c <= 0xFF19 ? int(c - 0xFF10) : -1);
    if (digit < 0) {
      if (value) break;  // the first number has ended
      continue;
    }
    value = value.value_or(0) * 10 + digit;
    if (*value > 100) return std::nullopt;
  }
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace logic
