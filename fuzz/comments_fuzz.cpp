// A viewer's comment (or a chat service's reply) as raw text, through everything the games read in
// it: strength and slot numbers, steering digits, command words, Chinese characters, the rating
// of a reply, and the UTF-8 helpers beneath them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/logic/comment_commands.h"
#include "controller/logic/utf8_text.h"
#include "fuzz/fuzz_check.h"

namespace {

std::size_t CodePointCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) {
    const std::size_t before = at;
    (void)logic::NextCodePoint(text, &at);
    FUZZ_CHECK(at > before && at <= text.size());  // always progresses, never past the end
  }
  return n;
}

// A view into `whole`, not a copy of anything else.
bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::AsText(data, size));

  for (const auto& n : {logic::ExtractNumber(text), logic::ExtractNumber2(text)})
    FUZZ_CHECK(n.ok() ? n.number >= 0 && n.number <= 100 : n.number == 0);
  if (auto percent = logic::SimilarityPercent(text)) FUZZ_CHECK(*percent >= 0 && *percent <= 100);
  if (logic::IsSteeringCommand(text)) FUZZ_CHECK(text.find_first_not_of("2468") == std::string::npos);
  if (logic::DecimalAboveZero(text)) FUZZ_CHECK(logic::isPureNumeric(text));
  if (logic::isPureNumeric(text)) FUZZ_CHECK(!logic::PinBallSepakValidateString(text));

  const std::size_t chars = CodePointCount(text);
  const std::int64_t chinese = logic::CountChinese(text);
  FUZZ_CHECK(chinese >= 0 && static_cast<std::size_t>(chinese) <= chars);

  const std::string_view trimmed = logic::TrimUnicodeSpace(text);
  FUZZ_CHECK(Inside(trimmed, text));
  FUZZ_CHECK(logic::TrimUnicodeSpace(trimmed) == trimmed);
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, chars}) {
    const std::string_view first = logic::FirstChars(text, limit);
    FUZZ_CHECK(first.data() == text.data() && first.size() <= text.size());
    FUZZ_CHECK(CodePointCount(first) == std::min(limit, chars));
  }
  return 0;
}
