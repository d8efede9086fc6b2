// What the colour sensor answers, through the reading of its colour, and the configured colour
// texts ("#RRGGBB") through parsing and the choice of the nearest one. The first byte splits the
// input: that many bytes of sensor reply, then colour texts one a line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "controller/logic/color_sensor_reply.h"
#include "fuzz/fuzz_check.h"

namespace {

std::vector<logic::NamedColor> ParseColours(std::string_view text) {
  std::vector<logic::NamedColor> colours;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    logic::Rgb colour;
    if (!logic::ParseColorHex(line, colour).ok()) continue;
    // A colour that parsed is written back the same, but for the letter case.
    std::string lower(line);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(logic::ColorHexLower(colour) == lower);
    colours.push_back({std::string(line), colour});
  }
  return colours;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t replySize = std::min<std::size_t>(data[0], size - 1);
  const std::span<const std::uint8_t> reply(data + 1, replySize);
  logic::Rgb measured;
  if (!logic::SensorColor(reply, measured).ok()) measured = logic::Rgb{};
  (void)logic::SensorReplyLength(reply);

  const auto colours = ParseColours(fuzz::AsText(data + 1 + replySize, size - 1 - replySize));
  const logic::ColorMatch match = logic::NearestColor(measured, colours);
  FUZZ_CHECK(colours.empty() ? match.position == -1 : match.position >= 0 && std::size_t(match.position) < colours.size());
  FUZZ_CHECK(std::isfinite(match.similarity) && match.similarity >= 0 && match.similarity <= 1);
  return 0;
}
