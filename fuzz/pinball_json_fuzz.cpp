// What a pinball machine of type 1 (JSON objects) sends, cut into reads of any size, through the
// text splitter and the decoding of each whole message into the machine's report record.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/logic/pinball_protocol.h"
#include "fuzz/fuzz_check.h"

namespace {

void CheckPiece(const pinball::JsonPiece& piece) {
  switch (piece.kind) {
    case pinball::JsonPiece::kMessage: {
      FUZZ_CHECK(piece.text.size() >= 2 && piece.text.size() <= pinball::kMaxJsonMessageBytes);
      FUZZ_CHECK(piece.text.front() == '{' && piece.text.back() == '}');
      pinball::PinBallUpModel up;
      (void)common::DecodeJson(piece.text, up);
      fuzz::CheckRoundTrip(up);
      break;
    }
    case pinball::JsonPiece::kJunk:
      FUZZ_CHECK(piece.text.size() <= pinball::kMaxJunkShown && piece.dropped >= piece.text.size());
      break;
    case pinball::JsonPiece::kOversize:
      FUZZ_CHECK(piece.dropped > pinball::kMaxJsonMessageBytes && piece.text.size() <= pinball::kMaxJunkShown);
      break;
    case pinball::JsonPiece::kTruncated:
      FUZZ_CHECK(piece.text.size() <= pinball::kMaxJsonMessageBytes);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  pinball::JsonSplitter splitter;
  std::vector<pinball::JsonPiece> pieces;
  while (input.remaining_bytes() > 0) {
    const std::string read = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(1, 300));
    splitter.Push(read, pieces);
    if (input.ConsumeBool()) splitter.Flush(pieces);  // the line went quiet
  }
  splitter.Flush(pieces);
  FUZZ_CHECK(!splitter.unfinished());
  for (const auto& piece : pieces) CheckPiece(piece);
  return 0;
}
