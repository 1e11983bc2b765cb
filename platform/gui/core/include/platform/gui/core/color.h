// Colours: Color32 is premultiplied sRGBA8 (what vertices and textures carry); Rgba is linear-light f32 for
// blending. Conversions round to nearest.
#pragma once

#include <cstdint>

namespace platform::gui {

struct Color32 {
  uint8_t r = 0, g = 0, b = 0, a = 0;

  static constexpr Color32 from_rgba_premultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return {r, g, b, a}; }
  static constexpr Color32 from_rgb(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }
  static Color32 from_rgba_unmultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
  static constexpr Color32 from_gray(uint8_t l) { return {l, l, l, 255}; }
  static constexpr Color32 from_white_alpha(uint8_t a) { return {a, a, a, a}; }
  static constexpr Color32 transparent() { return {0, 0, 0, 0}; }
  static constexpr Color32 white() { return {255, 255, 255, 255}; }
  static constexpr Color32 black() { return {0, 0, 0, 255}; }
  // Sentinel for text vertices that take the shape's fallback colour.
  static constexpr Color32 placeholder() { return {64, 254, 0, 128}; }

  // Unmultiplied [r, g, b, a].
  void to_srgba_unmultiplied(uint8_t out[4]) const;
  // Every channel scaled by f in [0, 1] (fades a premultiplied colour).
  Color32 gamma_multiply(float f) const;
  constexpr bool is_opaque() const { return a == 255; }
  constexpr bool is_transparent() const { return r == 0 && g == 0 && b == 0 && a == 0; }
  constexpr bool operator==(const Color32&) const = default;
};

float linear_from_srgb8(uint8_t s);
uint8_t srgb8_from_linear(float l);

// Premultiplied linear-light colour.
struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;

  static Rgba from_color32(Color32 c);
  Color32 to_color32() const;
  Rgba operator*(float f) const { return {r * f, g * f, b * f, a * f}; }
  Rgba operator+(Rgba o) const { return {r + o.r, g + o.g, b + o.b, a + o.a}; }
  bool operator==(const Rgba&) const = default;
};

// Linear-light blend between two colours (t = 0 gives a, 1 gives b).
Color32 lerp_linear(Color32 a, Color32 b, float t);

}  // namespace platform::gui
