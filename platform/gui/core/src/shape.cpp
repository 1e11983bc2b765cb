#include "platform/gui/core/shape.h"

#include <algorithm>
#include <cmath>

namespace platform::gui {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

Rect points_bounds(const std::vector<Pos2>& points) {
  Rect b = Rect::nothing();
  for (auto p : points) b = b.union_with({p, p});
  return b;
}

}  // namespace

Rect RectShape::visual_bounding_rect() const {
  float outside = 0;
  if (!stroke.is_empty()) {
    if (stroke_kind == StrokeKind::Middle) outside = stroke.width / 2;
    if (stroke_kind == StrokeKind::Outside) outside = stroke.width;
  }
  if (fill.is_transparent() && stroke.is_empty()) return Rect::nothing();
  return rect.expand(outside + blur_width / 2);
}

Rect TextShape::visual_bounding_rect() const {
  if (!galley) return Rect::nothing();
  Rect b = galley->mesh_bounds.union_with(galley->rect);
  if (angle == 0.0f) return b.translate(pos.to_vec2());
  // Rotated: bound the rotated corners.
  float c = std::cos(angle), s = std::sin(angle);
  Rect out = Rect::nothing();
  for (Pos2 p : {b.left_top(), b.right_top(), b.left_bottom(), b.right_bottom()}) {
    Pos2 q{pos.x + c * p.x - s * p.y, pos.y + s * p.x + c * p.y};
    out = out.union_with({q, q});
  }
  return out;
}

std::array<int32_t, 4> PaintCallbackInfo::viewport_in_pixels() const {
  // Clamp before converting: unbounded rects are far outside the integer range.
  auto to_px = [&](float v, uint32_t limit) {
    return static_cast<int32_t>(std::round(std::clamp(v * pixels_per_point, 0.0f, float(limit))));
  };
  int32_t x0 = to_px(viewport.min.x, screen_size_px[0]);
  int32_t y0 = to_px(viewport.min.y, screen_size_px[1]);
  int32_t x1 = std::max(x0, to_px(viewport.max.x, screen_size_px[0]));
  int32_t y1 = std::max(y0, to_px(viewport.max.y, screen_size_px[1]));
  return {x0, int32_t(screen_size_px[1]) - y1, x1 - x0, y1 - y0};
}

std::array<int32_t, 4> PaintCallbackInfo::clip_rect_in_pixels() const {
  PaintCallbackInfo c = *this;
  c.viewport = clip_rect;
  return c.viewport_in_pixels();
}

Shape Shape::rect_filled(Rect r, CornerRadius radius, Color32 fill) {
  RectShape s;
  s.rect = r;
  s.corner_radius = radius;
  s.fill = fill;
  return Shape(std::move(s));
}

Shape Shape::rect_stroke(Rect r, CornerRadius radius, Stroke stroke, StrokeKind kind) {
  RectShape s;
  s.rect = r;
  s.corner_radius = radius;
  s.stroke = stroke;
  s.stroke_kind = kind;
  return Shape(std::move(s));
}

Shape Shape::circle_filled(Pos2 c, float radius, Color32 fill) { return Shape(CircleShape{c, radius, fill, {}}); }
Shape Shape::circle_stroke(Pos2 c, float radius, Stroke s) { return Shape(CircleShape{c, radius, {}, s}); }
Shape Shape::line_segment(Pos2 a, Pos2 b, Stroke s) { return Shape(LineSegmentShape{{a, b}, s}); }
Shape Shape::convex_polygon(std::vector<Pos2> points, Color32 fill, Stroke s) {
  return Shape(PathShape{std::move(points), true, fill, s});
}
Shape Shape::line(std::vector<Pos2> points, Stroke s) { return Shape(PathShape{std::move(points), false, {}, s}); }

Shape Shape::image(TextureId tex, Rect r, Rect uv, Color32 tint) {
  RectShape s;
  s.rect = r;
  s.fill = tint;
  s.texture = tex;
  s.uv = uv;
  return Shape(std::move(s));
}

Shape Shape::shadow(const Shadow& sh, Rect r, CornerRadius radius) {
  RectShape s;
  s.rect = r.translate({float(sh.offset_x), float(sh.offset_y)}).expand(float(sh.spread));
  auto grow = [&](uint8_t v) { return uint8_t(std::min(255, int(v) + int(sh.spread))); };
  s.corner_radius = {grow(radius.nw), grow(radius.ne), grow(radius.sw), grow(radius.se)};
  s.fill = sh.color;
  s.blur_width = float(sh.blur);
  return Shape(std::move(s));
}

Rect Shape::visual_bounding_rect() const {
  return std::visit(Overloaded{
                        [](const std::monostate&) { return Rect::nothing(); },
                        [](const std::vector<Shape>& shapes) {
                          Rect b = Rect::nothing();
                          for (const auto& s : shapes) b = b.union_with(s.visual_bounding_rect());
                          return b;
                        },
                        [](const CircleShape& c) {
                          if (c.fill.is_transparent() && c.stroke.is_empty()) return Rect::nothing();
                          return Rect::from_center_size(c.center, Vec2::splat(2 * c.radius + c.stroke.width));
                        },
                        [](const LineSegmentShape& l) {
                          if (l.stroke.is_empty()) return Rect::nothing();
                          return points_bounds({l.points[0], l.points[1]}).expand(l.stroke.width / 2);
                        },
                        [](const PathShape& p) {
                          if (p.fill.is_transparent() && p.stroke.is_empty()) return Rect::nothing();
                          return points_bounds(p.points).expand(p.stroke.width / 2);
                        },
                        [](const RectShape& r) { return r.visual_bounding_rect(); },
                        [](const TextShape& t) { return t.visual_bounding_rect(); },
                        [](const Mesh& m) { return m.calc_bounds(); },
                        [](const PaintCallback& c) { return c.rect; },
                    },
                    v);
}

void Shape::translate(Vec2 d) {
  std::visit(Overloaded{
                 [](std::monostate&) {},
                 [&](std::vector<Shape>& shapes) {
                   for (auto& s : shapes) s.translate(d);
                 },
                 [&](CircleShape& c) { c.center += d; },
                 [&](LineSegmentShape& l) {
                   for (auto& p : l.points) p += d;
                 },
                 [&](PathShape& p) {
                   for (auto& q : p.points) q += d;
                 },
                 [&](RectShape& r) { r.rect = r.rect.translate(d); },
                 [&](TextShape& t) { t.pos += d; },
                 [&](Mesh& m) { m.translate(d); },
                 [&](PaintCallback& c) { c.rect = c.rect.translate(d); },
             },
             v);
}

}  // namespace platform::gui
