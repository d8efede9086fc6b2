// One administrator command from an overlay page, decoded into the command record as the overlay
// server's command task does before handing it to the queue games, and the game envelope the
// overlays are sent (whose Datas holds any JSON value).
#include <cstddef>
#include <cstdint>

#include "controller/model/overlay_model.h"
#include "controller/model/queuing_gameplay_model.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  model::QueuingGameplayWebsoketDataModel command;
  (void)common::DecodeJson(text, command);
  fuzz::CheckRoundTrip(command);

  model::PointsGameWebData envelope;
  (void)common::DecodeJson(text, envelope);
  fuzz::CheckRoundTrip(envelope);
  return 0;
}
