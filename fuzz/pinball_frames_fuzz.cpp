// What a pinball machine of type 0 (binary frames) sends, cut into reads of any size as a serial
// port delivers them, through the frame splitter and the readers of its reports. Every byte comes
// out once, in a frame that is whole and checks out or in a rejected piece.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "controller/logic/pinball_protocol.h"
#include "fuzz/fuzz_check.h"

namespace {

void CheckPiece(const pinball::FramePiece& piece, pinball::RepeatedResultFilter& results) {
  if (!piece.frame) {
    FUZZ_CHECK(!piece.bytes.empty());
    return;
  }
  const auto& f = piece.bytes;
  FUZZ_CHECK(f.size() >= 2 + pinball::kFrameOverhead && f.size() <= pinball::kMaxFrameBytes);
  FUZZ_CHECK(f.front() == pinball::kFrameHead && f.back() == pinball::kFrameTail);
  FUZZ_CHECK(f.size() == f[1] + pinball::kFrameOverhead);
  FUZZ_CHECK(pinball::Checksum(std::span(f).subspan(1, f[1])) == f[f.size() - 2]);
  // What the link does with a report.
  std::uint8_t multiplier = 0;
  bool won = false;
  if (f[pinball::kCommandByte] == pinball::kMultiplierReport) (void)pinball::ReadMultiplier(f, multiplier);
  if (f[pinball::kCommandByte] == pinball::kResultReport && pinball::ReadResult(f, won))
    (void)results.Accept(pinball::SpacedHex(f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  pinball::FrameSplitter splitter;
  pinball::RepeatedResultFilter results;
  std::vector<pinball::FramePiece> pieces;
  std::size_t pushed = 0;
  while (input.remaining_bytes() > 0) {
    const auto read = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 300));
    pushed += read.size();
    splitter.Push(read, pieces);
    if (input.ConsumeBool()) splitter.Flush(pieces);  // the line went quiet
  }
  splitter.Flush(pieces);
  FUZZ_CHECK(!splitter.unfinished());
  std::size_t out = 0;
  for (const auto& piece : pieces) {
    CheckPiece(piece, results);
    out += piece.bytes.size();
  }
  FUZZ_CHECK(out == pushed);
  return 0;
}
