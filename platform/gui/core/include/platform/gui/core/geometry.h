// Points, vectors, rectangles and alignment in GUI points (f32). Rect edges are inclusive for contains();
// round_to_gui snaps to the 1/32-point grid every layout value lives on.
#pragma once

#include <algorithm>
#include <cmath>

namespace platform::gui {

struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;

  static constexpr Vec2 splat(float v) { return {v, v}; }
  constexpr Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
  constexpr Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
  constexpr Vec2 operator-() const { return {-x, -y}; }
  constexpr Vec2 operator*(float f) const { return {x * f, y * f}; }
  constexpr Vec2 operator/(float f) const { return {x / f, y / f}; }
  constexpr Vec2& operator+=(Vec2 o) { return *this = *this + o; }
  constexpr Vec2& operator-=(Vec2 o) { return *this = *this - o; }
  constexpr bool operator==(const Vec2&) const = default;
  float length() const { return std::hypot(x, y); }
  constexpr float dot(Vec2 o) const { return x * o.x + y * o.y; }
  Vec2 normalized() const {
    float l = length();
    return l > 0.0f ? Vec2{x / l, y / l} : Vec2{};
  }
  // Rotated 90 degrees clockwise in screen space (y down).
  constexpr Vec2 rot90() const { return {y, -x}; }
  constexpr Vec2 min(Vec2 o) const { return {std::min(x, o.x), std::min(y, o.y)}; }
  constexpr Vec2 max(Vec2 o) const { return {std::max(x, o.x), std::max(y, o.y)}; }
};

struct Pos2 {
  float x = 0.0f;
  float y = 0.0f;

  constexpr Pos2 operator+(Vec2 v) const { return {x + v.x, y + v.y}; }
  constexpr Pos2 operator-(Vec2 v) const { return {x - v.x, y - v.y}; }
  constexpr Vec2 operator-(Pos2 o) const { return {x - o.x, y - o.y}; }
  constexpr Pos2& operator+=(Vec2 v) { return *this = *this + v; }
  constexpr bool operator==(const Pos2&) const = default;
  constexpr Vec2 to_vec2() const { return {x, y}; }
  constexpr Pos2 min(Pos2 o) const { return {std::min(x, o.x), std::min(y, o.y)}; }
  constexpr Pos2 max(Pos2 o) const { return {std::max(x, o.x), std::max(y, o.y)}; }
  float distance(Pos2 o) const { return (*this - o).length(); }
};

// Snaps a value to the 1/32-point grid, so sums of rounded values stay exact in f32.
inline float round_to_gui(float v) { return std::round(v * 32.0f) / 32.0f; }
inline Vec2 round_to_gui(Vec2 v) { return {round_to_gui(v.x), round_to_gui(v.y)}; }
inline Pos2 round_to_gui(Pos2 p) { return {round_to_gui(p.x), round_to_gui(p.y)}; }

struct Rect {
  Pos2 min;
  Pos2 max;

  static constexpr Rect from_min_size(Pos2 min, Vec2 size) { return {min, min + size}; }
  static constexpr Rect from_center_size(Pos2 c, Vec2 size) { return {c - size / 2.0f, c + size / 2.0f}; }
  static constexpr Rect everything() { return {{-1e30f, -1e30f}, {1e30f, 1e30f}}; }
  // The empty rect: intersecting or containing anything yields nothing; union with it is identity.
  static constexpr Rect nothing() { return {{1e30f, 1e30f}, {-1e30f, -1e30f}}; }

  constexpr float width() const { return max.x - min.x; }
  constexpr float height() const { return max.y - min.y; }
  constexpr Vec2 size() const { return max - min; }
  constexpr Pos2 center() const { return {(min.x + max.x) / 2.0f, (min.y + max.y) / 2.0f}; }
  constexpr float area() const { return width() * height(); }
  constexpr bool is_positive() const { return min.x < max.x && min.y < max.y; }
  constexpr bool is_empty() const { return !(min.x <= max.x && min.y <= max.y); }
  constexpr bool contains(Pos2 p) const { return min.x <= p.x && p.x <= max.x && min.y <= p.y && p.y <= max.y; }
  constexpr bool contains_rect(Rect o) const { return contains(o.min) && contains(o.max); }
  constexpr bool intersects(Rect o) const {
    return min.x <= o.max.x && o.min.x <= max.x && min.y <= o.max.y && o.min.y <= max.y;
  }
  constexpr Rect intersect(Rect o) const { return {min.max(o.min), max.min(o.max)}; }
  constexpr Rect union_with(Rect o) const { return {min.min(o.min), max.max(o.max)}; }
  constexpr Rect translate(Vec2 v) const { return {min + v, max + v}; }
  constexpr Rect expand(float d) const { return {min - Vec2::splat(d), max + Vec2::splat(d)}; }
  constexpr Rect expand2(Vec2 d) const { return {min - d, max + d}; }
  constexpr Rect shrink(float d) const { return expand(-d); }
  constexpr Rect expand_sides(float left, float right, float top, float bottom) const {
    return {{min.x - left, min.y - top}, {max.x + right, max.y + bottom}};
  }
  constexpr Pos2 left_top() const { return min; }
  constexpr Pos2 right_top() const { return {max.x, min.y}; }
  constexpr Pos2 left_bottom() const { return {min.x, max.y}; }
  constexpr Pos2 right_bottom() const { return max; }
  constexpr bool operator==(const Rect&) const = default;
};

inline Rect round_to_gui(Rect r) { return {round_to_gui(r.min), round_to_gui(r.max)}; }

enum class Align { Min, Center, Max };

// Where `t` of `size` is placed inside [min, max]: start, middle or end.
constexpr float align_in_range(Align a, float min, float max, float size) {
  switch (a) {
    case Align::Min:
      return min;
    case Align::Center:
      return (min + max - size) / 2.0f;
    case Align::Max:
      return max - size;
  }
  return min;
}

struct Align2 {
  Align x = Align::Min;
  Align y = Align::Min;

  static constexpr Align2 left_top() { return {Align::Min, Align::Min}; }
  static constexpr Align2 center_top() { return {Align::Center, Align::Min}; }
  static constexpr Align2 right_top() { return {Align::Max, Align::Min}; }
  static constexpr Align2 left_center() { return {Align::Min, Align::Center}; }
  static constexpr Align2 center_center() { return {Align::Center, Align::Center}; }
  static constexpr Align2 right_center() { return {Align::Max, Align::Center}; }
  static constexpr Align2 left_bottom() { return {Align::Min, Align::Max}; }
  static constexpr Align2 center_bottom() { return {Align::Center, Align::Max}; }
  static constexpr Align2 right_bottom() { return {Align::Max, Align::Max}; }

  // The rect of `size` placed inside `frame` at this anchor.
  constexpr Rect align_size_within_rect(Vec2 size, Rect frame) const {
    Pos2 min{align_in_range(x, frame.min.x, frame.max.x, size.x), align_in_range(y, frame.min.y, frame.max.y, size.y)};
    return Rect::from_min_size(min, size);
  }
  // The point of `r` this anchor names (e.g. right_bottom -> r.max).
  constexpr Pos2 pos_in_rect(Rect r) const {
    return {align_in_range(x, r.min.x, r.max.x, 0.0f), align_in_range(y, r.min.y, r.max.y, 0.0f)};
  }
  constexpr bool operator==(const Align2&) const = default;
};

}  // namespace platform::gui
