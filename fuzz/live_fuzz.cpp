// One live event as a source pushes it, decoded in both forms as the game handlers decode it
// (standard and all-text), then the steps the games take on the decoded texts: the comment's
// commands and its Chinese characters.
#include <cstddef>
#include <cstdint>

#include "controller/logic/comment_commands.h"
#include "controller/model/live_msg_model.h"
#include "fuzz/fuzz_check.h"

namespace {

// What the pinball, claw, KO and word games read in a comment; none may fail on any text.
void ReadComment(const std::string& text) {
  (void)logic::PinBallSepakValidateString(text);
  (void)logic::DecimalAboveZero(text);
  (void)logic::IsSteeringCommand(text);
  FUZZ_CHECK(logic::CountChinese(text) >= 0);
  const logic::ExtractedNumber strength = logic::ExtractNumber(text);
  FUZZ_CHECK(!strength.ok() || (strength.number >= 0 && strength.number <= 100));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  model::LiveMsgModel msg;
  (void)common::DecodeJson(text, msg);
  fuzz::CheckRoundTrip(msg);
  ReadComment(msg.Data.Content);

  model::ChanRenLiveMsgModel chanRen;
  (void)common::DecodeJson(text, chanRen);
  fuzz::CheckRoundTrip(chanRen);
  ReadComment(chanRen.content);
  return 0;
}
