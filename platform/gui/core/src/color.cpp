#include "platform/gui/core/color.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace platform::gui {
namespace {

uint8_t clamp_round(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

const std::array<float, 256>& srgb_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      float s = float(i) / 255.0f;
      t[i] = s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f);
    }
    return t;
  }();
  return table;
}

}  // namespace

Color32 Color32::from_rgba_unmultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (a == 255) return {r, g, b, 255};
  if (a == 0) return {0, 0, 0, 0};
  float f = float(a) / 255.0f;
  return {clamp_round(r * f), clamp_round(g * f), clamp_round(b * f), a};
}

void Color32::to_srgba_unmultiplied(uint8_t out[4]) const {
  out[3] = a;
  if (a == 0) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  float f = 255.0f / float(a);
  out[0] = clamp_round(r * f);
  out[1] = clamp_round(g * f);
  out[2] = clamp_round(b * f);
}

Color32 Color32::gamma_multiply(float f) const {
  f = std::clamp(f, 0.0f, 1.0f);
  if (f == 1.0f) return *this;
  return {clamp_round(r * f), clamp_round(g * f), clamp_round(b * f), clamp_round(a * f)};
}

float linear_from_srgb8(uint8_t s) { return srgb_table()[s]; }

uint8_t srgb8_from_linear(float l) {
  l = std::clamp(l, 0.0f, 1.0f);
  float s = l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
  return clamp_round(s * 255.0f);
}

Rgba Rgba::from_color32(Color32 c) {
  // Premultiplied sRGB: unmultiply, linearise, premultiply again in linear space.
  uint8_t u[4];
  c.to_srgba_unmultiplied(u);
  float a = float(c.a) / 255.0f;
  return {linear_from_srgb8(u[0]) * a, linear_from_srgb8(u[1]) * a, linear_from_srgb8(u[2]) * a, a};
}

Color32 Rgba::to_color32() const {
  if (a <= 0.0f) return Color32::transparent();
  uint8_t alpha = clamp_round(a * 255.0f);
  return Color32::from_rgba_unmultiplied(srgb8_from_linear(r / a), srgb8_from_linear(g / a), srgb8_from_linear(b / a),
                                         alpha);
}

Color32 lerp_linear(Color32 a, Color32 b, float t) {
  return (Rgba::from_color32(a) * (1.0f - t) + Rgba::from_color32(b) * t).to_color32();
}

}  // namespace platform::gui
