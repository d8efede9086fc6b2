#include "controller/logic/color_match.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace logic {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ColorHex(Rgb c, const char* digits) {
  std::string out = "#";
  for (std::uint8_t v : {c.r, c.g, c.b}) {
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

// An 8-bit sRGB channel as linear light, 0..100.
double Linear(std::uint8_t channel) {
  const double c = channel / 255.0;
  return 100.0 * (c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92);
}

double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

std::array<double, 3> ToLab(Rgb c) {
  const double r = Linear(c.r), g = Linear(c.g), b = Linear(c.b);
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 95.047;
  const double y = (0.2126729 * r + 0.7151522 * g + 0.072175 * b) / 100.0;
  const double z = (0.0193339 * r + 0.119192 * g + 0.9503041 * b) / 108.883;
  const double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

}  // namespace

common::Status ParseColorHex(std::string_view text, Rgb& out) {
  if (text.size() != 7 || text[0] != '#') return common::Status::Error("格式应为 #RRGGBB");
  std::uint8_t channels[3];
  for (int i = 0; i < 3; ++i) {
    const int high = HexDigit(text[1 + 2 * i]), low = HexDigit(text[2 + 2 * i]);
    if (high < 0 || low < 0) return common::Status::Error("不是十六进制数字");
    channels[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  out = {channels[0], channels[1], channels[2]};
  return common::Status::OK();
}

std::string ColorHexLower(Rgb c) { return ColorHex(c, "0123456789abcdef"); }
std::string ColorHexUpper(Rgb c) { return ColorHex(c, "0123456789ABCDEF"); }

double ColorSimilarity(Rgb a, Rgb b) {
  const auto la = ToLab(a), lb = ToLab(b);
  const double distance = std::hypot(la[0] - lb[0], la[1] - lb[1], la[2] - lb[2]);
  return std::clamp(1.0 - distance / 100.0, 0.0, 1.0);
}

ColorMatch NearestColor(Rgb measured, const std::vector<NamedColor>& candidates) {
  ColorMatch best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const double similarity = ColorSimilarity(measured, candidates[i].color);
    // Strictly greater: on a tie the earlier candidate stays.
    if (best.position < 0 || similarity > best.similarity) best = {static_cast<int>(i), similarity};
  }
  return best;
}

}  // namespace logic
