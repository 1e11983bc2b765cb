// Shapes: what widgets paint, in points, before tessellation. A frame's output is an ordered list of
// ClippedShape; the tessellator turns it into meshes and paint callbacks.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/gui/core/galley.h"
#include "platform/gui/core/mesh.h"
#include "platform/gui/core/style_types.h"
#include "platform/gui/core/texture.h"

namespace platform::gui {

struct CircleShape {
  Pos2 center;
  float radius = 0;
  Color32 fill;
  Stroke stroke;
};

struct LineSegmentShape {
  std::array<Pos2, 2> points;
  Stroke stroke;
};

// A polyline or polygon; filled polygons must be convex.
struct PathShape {
  std::vector<Pos2> points;
  bool closed = false;
  Color32 fill;
  Stroke stroke;
};

struct RectShape {
  Rect rect;
  CornerRadius corner_radius;
  Color32 fill;
  Stroke stroke;
  StrokeKind stroke_kind = StrokeKind::Inside;
  // Widens the soft edge: 0 is a crisp edge, larger values give the blurred rects shadows are made of.
  float blur_width = 0;
  std::optional<TextureId> texture;
  Rect uv{{0, 0}, {1, 1}};

  Rect visual_bounding_rect() const;
};

struct TextShape {
  Pos2 pos;
  std::shared_ptr<const Galley> galley;
  Stroke underline;
  Color32 fallback_color;
  // When set, replaces every vertex colour of the galley.
  std::optional<Color32> override_text_color;
  float opacity_factor = 1.0f;
  // Radians, clockwise around pos.
  float angle = 0.0f;

  Rect visual_bounding_rect() const;
};

// What a paint callback learns about where it draws, in physical pixels (GL's bottom-left origin is the
// callback's business; these are top-left based).
struct PaintCallbackInfo {
  Rect viewport;
  Rect clip_rect;
  float pixels_per_point = 1.0f;
  std::array<uint32_t, 2> screen_size_px{0, 0};

  // [x, y, w, h] in GL's convention (bottom-left origin), clamped to the screen.
  std::array<int32_t, 4> viewport_in_pixels() const;
  std::array<int32_t, 4> clip_rect_in_pixels() const;
};

// Handed to a callback by the GL painter: the shader dialect in use ("#version 120", "#version 140", ...).
struct GlCallbackContext {
  const char* shader_version = "";
  bool is_core_profile = false;
};

struct PaintCallback {
  Rect rect;
  std::function<void(const PaintCallbackInfo&, const GlCallbackContext&)> callback;
};

struct Shape;

struct Shape {
  using Variant = std::variant<std::monostate, std::vector<Shape>, CircleShape, LineSegmentShape, PathShape, RectShape,
                               TextShape, Mesh, PaintCallback>;
  Variant v;

  Shape() = default;
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Shape> && std::is_constructible_v<Variant, T&&>) Shape(T&& t)
      : v(std::forward<T>(t)) {}

  static Shape noop() { return {}; }
  static Shape rect_filled(Rect r, CornerRadius radius, Color32 fill);
  static Shape rect_stroke(Rect r, CornerRadius radius, Stroke s, StrokeKind kind = StrokeKind::Inside);
  static Shape circle_filled(Pos2 c, float radius, Color32 fill);
  static Shape circle_stroke(Pos2 c, float radius, Stroke s);
  static Shape line_segment(Pos2 a, Pos2 b, Stroke s);
  static Shape convex_polygon(std::vector<Pos2> points, Color32 fill, Stroke s);
  static Shape line(std::vector<Pos2> points, Stroke s);
  static Shape image(TextureId tex, Rect r, Rect uv, Color32 tint);
  static Shape shadow(const Shadow& shadow, Rect r, CornerRadius radius);

  bool is_noop() const { return std::holds_alternative<std::monostate>(v); }
  // Everything the shape may touch; used to cull against clip rects.
  Rect visual_bounding_rect() const;
  void translate(Vec2 d);
};

struct ClippedShape {
  Rect clip_rect = Rect::everything();
  Shape shape;
};

}  // namespace platform::gui
