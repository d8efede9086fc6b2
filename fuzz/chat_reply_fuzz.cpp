// A reply of the chat-completion service as the word game's client decodes it: the answer record
// (or the error record of a failed call), and what the game reads in the answer's text, a new word
// (its Chinese characters) or the rating of a guess.
#include <cstddef>
#include <cstdint>

#include "controller/logic/comment_commands.h"
#include "controller/logic/deepseek_client.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  logic::ChatResponse answer;
  (void)common::DecodeJson(text, answer);
  fuzz::CheckRoundTrip(answer);
  for (const auto& choice : answer.Choices) {
    FUZZ_CHECK(logic::CountChinese(choice.Message.Content) >= 0);
    if (auto percent = logic::SimilarityPercent(choice.Message.Content)) FUZZ_CHECK(*percent >= 0 && *percent <= 100);
  }

  logic::ErrorResponse error;
  (void)common::DecodeJson(text, error);
  fuzz::CheckRoundTrip(error);
  return 0;
}
