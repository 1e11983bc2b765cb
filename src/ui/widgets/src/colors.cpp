#include "velmora/ui/colors.h"

#include <algorithm>
#include <cmath>

namespace velmora::ui {
namespace {

using platform::gui::Color32;

float linear(std::uint8_t byte) {
  const float c = float(byte) / 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float luminance(Color32 c) { return 0.2126f * linear(c.r) + 0.7152f * linear(c.g) + 0.0722f * linear(c.b); }

}  // namespace

std::uint8_t round_channel(float v) {
  if (!(v > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(std::round(v), 255.0f));
}

Color32 lerp_color(Color32 a, Color32 b, float t) {
  auto mix = [t](std::uint8_t x, std::uint8_t y) { return std::round((float(y) - float(x)) * t + float(x)); };
  const std::uint8_t al = round_channel(mix(a.a, b.a));
  if (al == 0) return Color32::transparent();
  const std::uint8_t r = round_channel(mix(a.r, b.r)), g = round_channel(mix(a.g, b.g)),
                     bl = round_channel(mix(a.b, b.b));
  if (al == 255) return {r, g, bl, 255};
  auto premultiply = [al](std::uint8_t c) {
    const std::uint32_t x = std::uint32_t(c) * al + 128;
    return static_cast<std::uint8_t>((x + (x >> 8)) >> 8);
  };
  return {premultiply(r), premultiply(g), premultiply(bl), al};
}

float contrast_ratio(Color32 a, Color32 b) {
  const float la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

Color32 scaled(Color32 c, float f) {
  auto s = [f](std::uint8_t v) { return round_channel(float(v) * f); };
  return {s(c.r), s(c.g), s(c.b), s(c.a)};
}

std::uint8_t pill_radius(float height) { return round_channel(height / 2.0f); }

}  // namespace velmora::ui
