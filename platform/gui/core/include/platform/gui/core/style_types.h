// Small value types for drawing: strokes, per-corner radii, per-side margins and drop shadows.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/gui/core/color.h"
#include "platform/gui/core/geometry.h"

namespace platform::gui {

// Where a closed outline sits relative to the shape's edge.
enum class StrokeKind : uint8_t { Inside, Middle, Outside };

struct Stroke {
  float width = 0.0f;
  Color32 color;

  constexpr bool is_empty() const { return width <= 0.0f || color.is_transparent(); }
  constexpr bool operator==(const Stroke&) const = default;
};

// Radii in points, one per corner (nw, ne, sw, se).
struct CornerRadius {
  uint8_t nw = 0, ne = 0, sw = 0, se = 0;

  static constexpr CornerRadius same(uint8_t r) { return {r, r, r, r}; }
  constexpr bool is_zero() const { return nw == 0 && ne == 0 && sw == 0 && se == 0; }
  constexpr uint8_t max_radius() const { return std::max({nw, ne, sw, se}); }
  constexpr bool operator==(const CornerRadius&) const = default;
};

struct Margin {
  float left = 0, right = 0, top = 0, bottom = 0;

  static constexpr Margin same(float m) { return {m, m, m, m}; }
  static constexpr Margin symmetric(float x, float y) { return {x, x, y, y}; }
  constexpr Vec2 sum() const { return {left + right, top + bottom}; }
  constexpr Rect expand_rect(Rect r) const { return r.expand_sides(left, right, top, bottom); }
  constexpr Rect shrink_rect(Rect r) const { return r.expand_sides(-left, -right, -top, -bottom); }
  constexpr bool operator==(const Margin&) const = default;
};

struct RectShape;

struct Shadow {
  int8_t offset_x = 0, offset_y = 0;
  uint8_t blur = 0;
  uint8_t spread = 0;
  Color32 color;

  // The area the shadow of `r` covers, including blur.
  constexpr Rect visual_bounding_rect(Rect r) const {
    return r.translate({float(offset_x), float(offset_y)}).expand(float(spread) + float(blur) / 2.0f);
  }
  constexpr bool operator==(const Shadow&) const = default;
};

}  // namespace platform::gui
