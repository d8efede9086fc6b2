// What the games read in a viewer's comment: strength and slot numbers, steering digits, command
// words not to be read aloud, Chinese characters of a guess, and the rating in a chat reply.
// Pure functions on text that viewers (or a chat service) wrote; the games' event tasks call
// them, any number at once, and so do the fuzz targets. Nothing is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace logic {

// The number after the prefix "力度" (ExtractNumber) or "Power" (ExtractNumber2), 0 to 100; the
// error text is empty on success.
struct ExtractedNumber {
  std::int64_t number = 0;
  std::string error;
  bool ok() const { return error.empty(); }
};
ExtractedNumber ExtractNumber(const std::string& input);
ExtractedNumber ExtractNumber2(const std::string& input);

// False for comments that are numbers, contain a command word, or name a slot (仓N) or a
// strength (力度N): those are not read aloud.
bool PinBallSepakValidateString(const std::string& text);
// True when the whole text is a decimal integer (sign allowed) or a run of digits.
bool isPureNumeric(const std::string& text);
// True when the whole text is a decimal integer above 0 ("+" allowed): a slot number.
bool DecimalAboveZero(const std::string& text);

// A non-empty text of the digits 2, 4, 6 and 8 only.
bool IsSteeringCommand(std::string_view content);

// The number of characters of the text in the CJK Unified Ideographs block and its extensions
// A to G. Malformed UTF-8 counts as other characters.
std::int64_t CountChinese(std::string_view text);
// The rating in a similarity reply: its first number, if it lies from 0 to 100 (ASCII or
// full-width digits; a fraction is dropped).
std::optional<int> SimilarityPercent(std::string_view reply);

}  // namespace logic
