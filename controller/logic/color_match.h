// Colours as the colour selection sees them: "#RRGGBB" texts of the configuration, the CIE76
// similarity of two colours in L*a*b*, and the nearest of a list of named colours.
// Pure functions: any task may call them; nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace logic {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// "#" followed by exactly six hexadecimal digits, in either case. Anything else (missing "#",
// short, long, stray characters) fails with a message for the console and leaves `out` alone.
common::Status ParseColorHex(std::string_view text, Rgb& out);

// "#rrggbb" in lower case, "#RRGGBB" in upper case.
std::string ColorHexLower(Rgb c);
std::string ColorHexUpper(Rgb c);

// 1 − (CIE76 distance of the two colours in L*a*b*, sRGB with D65 white) / 100, clamped to [0, 1]:
// 1 for equal colours, 0 for colours at least 100 apart (black and white).
double ColorSimilarity(Rgb a, Rgb b);

struct NamedColor {
  std::string name;
  Rgb color;
};

struct ColorMatch {
  int position = -1;  // into the candidates; -1 when there were none
  double similarity = 0;
};

// The candidate most similar to `measured`; on equal similarity the earlier one.
ColorMatch NearestColor(Rgb measured, const std::vector<NamedColor>& candidates);

}  // namespace logic
