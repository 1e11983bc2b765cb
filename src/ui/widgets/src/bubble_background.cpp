#include <algorithm>
#include <cmath>

#include "velmora/ui/bubble.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/derived_colors.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;
using gui::Color32;
using gui::Pos2;
using gui::Vec2;

// a x fa + b x fb per premultiplied channel.
Color32 mix(Color32 a, float fa, Color32 b, float fb) {
  auto m = [&](std::uint8_t x, std::uint8_t y) { return round_channel(float(x) * fa + float(y) * fb); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), m(a.a, b.a)};
}

Color32 light_edge(const tandrel::theme::Palette& p, Color32 fill) {
  if (p.dark) return mix(fill, 0.872f, p.text, 0.128f);
  auto m = [](std::uint8_t x) { return round_channel(float(x) * 0.52f + 122.4f); };
  return {m(fill.r), m(fill.g), m(fill.b), m(fill.a)};
}

std::vector<Pos2> tail_triangle(gui::Rect r, std::uint8_t tail) {
  if (tail == kTailLeft) return {{r.min.x + 3, r.min.y}, {r.min.x + 3, r.min.y + 15.125f}, {r.min.x - 8, r.min.y}};
  return {{r.max.x - 3, r.min.y}, {r.max.x - 3, r.min.y + 15.125f}, {r.max.x + 8, r.min.y}};
}

std::vector<Pos2> moved(std::vector<Pos2> pts, float dy) {
  for (Pos2& p : pts) p.y += dy;
  return pts;
}

gui::Shape filled_path(std::vector<Pos2> pts, Color32 fill) {
  gui::PathShape path;
  path.points = std::move(pts);
  path.closed = true;
  path.fill = fill;
  return path;
}

// The triangle with a soft edge: full colour a quarter inside each corner, transparent half outside.
gui::Mesh soft_triangle(const std::vector<Pos2>& tri, Color32 colour) {
  const Pos2 centroid{(tri[0].x + tri[1].x + tri[2].x) / 3, (tri[0].y + tri[1].y + tri[2].y) / 3};
  gui::Mesh mesh;
  for (const Pos2& corner : tri) {
    Vec2 d{corner.x - centroid.x, corner.y - centroid.y};
    const float len = std::hypot(d.x, d.y);
    if (len > 0) d = Vec2{d.x / len * 6.0f, d.y / len * 6.0f};
    mesh.colored_vertex({corner.x - 0.25f * d.x, corner.y - 0.25f * d.y}, colour);
    mesh.colored_vertex({corner.x + 0.5f * d.x, corner.y + 0.5f * d.y}, Color32::transparent());
  }
  mesh.add_triangle(0, 2, 4);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint32_t j = (i + 1) % 3;
    mesh.add_triangle(2 * i, 2 * j, 2 * j + 1);
    mesh.add_triangle(2 * i, 2 * j + 1, 2 * i + 1);
  }
  return mesh;
}

gui::Shape classic(const tandrel::theme::Palette& p, gui::Rect rect, Color32 fill, std::uint8_t tail) {
  gui::CornerRadius radii = gui::CornerRadius::same(10);
  if (tail == kTailLeft) radii.nw = 0;
  if (tail == kTailRight) radii.ne = 0;
  const bool has_tail = tail == kTailLeft || tail == kTailRight;
  const Color32 shadow = faded_tint(p);
  const Color32 light = light_edge(p, fill);
  std::vector<gui::Shape> shapes;
  gui::RectShape soft;
  soft.rect = rect.translate({0, 2});
  soft.corner_radius = radii;
  soft.fill = shadow;
  soft.blur_width = 6;
  shapes.emplace_back(soft);
  const auto tri = has_tail ? tail_triangle(rect, tail) : std::vector<Pos2>{};
  if (has_tail) shapes.emplace_back(soft_triangle(moved(tri, 2), shadow));
  shapes.push_back(gui::Shape::rect_filled(rect.translate({0, -1}), radii, light));
  if (has_tail) shapes.push_back(filled_path(moved(tri, -1), light));
  shapes.push_back(gui::Shape::rect_filled(rect, radii, fill));
  if (has_tail) shapes.push_back(filled_path(tri, fill));
  return gui::Shape(std::move(shapes));
}

float cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
Vec2 sub(Pos2 a, Pos2 b) { return {a.x - b.x, a.y - b.y}; }

bool inside_triangle(Pos2 p, Pos2 a, Pos2 b, Pos2 c) {
  const float d1 = cross(sub(b, a), sub(p, a)), d2 = cross(sub(c, b), sub(p, b)), d3 = cross(sub(a, c), sub(p, c));
  const bool neg = d1 < 0 || d2 < 0 || d3<0, pos = d1> 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

// Ear clipping over the inner ring (vertices 0, 2, 4, ...), from the start of the remaining list each time.
void fill_interior(gui::Mesh& mesh, std::size_t n, float orientation) {
  std::vector<std::uint32_t> rest(n);
  for (std::size_t i = 0; i < n; ++i) rest[i] = std::uint32_t(2 * i);
  auto at = [&](std::uint32_t v) { return mesh.vertices[v].pos; };
  while (rest.size() > 3) {
    bool clipped = false;
    for (std::size_t i = 0; i < rest.size() && !clipped; ++i) {
      const std::uint32_t a = rest[(i + rest.size() - 1) % rest.size()], b = rest[i], c = rest[(i + 1) % rest.size()];
      const float turn = cross(sub(at(b), at(a)), sub(at(c), at(b)));
      if (turn * orientation <= 0) continue;
      bool empty = true;
      for (std::uint32_t v : rest) {
        if (v == a || v == b || v == c) continue;
        if (inside_triangle(at(v), at(a), at(b), at(c))) {
          empty = false;
          break;
        }
      }
      if (!empty) continue;
      mesh.add_triangle(a, b, c);
      rest.erase(rest.begin() + std::ptrdiff_t(i));
      clipped = true;
    }
    // A degenerate outline has no ear left: the rest stays open rather than looping.
    if (!clipped) return;
  }
  if (rest.size() == 3) mesh.add_triangle(rest[0], rest[1], rest[2]);
}

gui::Shape glass(const tandrel::theme::Palette& p, gui::Rect rect, Color32 fill, std::uint8_t tail, float ppp,
                 float top, float bottom) {
  const std::vector<Pos2> pts = bubble_outline(rect, tail, 29.0f / 26.0f);
  gui::Mesh mesh;
  if (pts.size() < 3) return mesh;
  const std::size_t n = pts.size();
  float area = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Pos2 a = pts[i], b = pts[(i + 1) % n];
    area += a.x * b.y - b.x * a.y;
  }
  const float orientation = area >= 0 ? 1.0f : -1.0f;
  const float half = 0.5f / ppp;
  const bool gradient = fill == p.bubble_out && top < bottom;
  const Color32 blue = p.dark ? Color32{0, 145, 255, 255} : Color32{0, 136, 255, 255};
  auto outward = [&](Pos2 from, Pos2 to) {
    const Vec2 d = sub(to, from);
    const float len = std::hypot(d.x, d.y);
    if (len == 0) return Vec2{0, 0};
    return Vec2{orientation * d.y / len, -orientation * d.x / len};
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Pos2 prev = pts[(i + n - 1) % n], here = pts[i], next = pts[(i + 1) % n];
    const Vec2 in = outward(prev, here), out = outward(here, next);
    Vec2 dir{in.x + out.x, in.y + out.y};
    const float len = std::hypot(dir.x, dir.y);
    if (len > 0) dir = {dir.x / len, dir.y / len};
    const float c = std::max(dir.x * in.x + dir.y * in.y, 0.5f);
    const Vec2 offset{dir.x * half / c, dir.y * half / c};
    Color32 colour = fill;
    if (gradient) {
      const float k = std::clamp((here.y - top) / (bottom - top), 0.0f, 1.0f);
      colour = mix(p.bubble_out, 1.0f - k, blue, k);
    }
    mesh.colored_vertex({here.x - offset.x, here.y - offset.y}, colour);
    mesh.colored_vertex({here.x + offset.x, here.y + offset.y}, Color32::transparent());
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t j = (i + 1) % std::uint32_t(n);
    mesh.add_triangle(2 * i, 2 * j, 2 * j + 1);
    mesh.add_triangle(2 * i, 2 * j + 1, 2 * i + 1);
  }
  fill_interior(mesh, n, orientation);
  return mesh;
}

}  // namespace

gui::Shape bubble_background(const tandrel::theme::Palette& palette, gui::Rect rect, Color32 fill, std::uint8_t tail,
                             float pixels_per_point, float top, float bottom) {
  if (palette.glass) return glass(palette, rect, fill, tail, pixels_per_point, top, bottom);
  return classic(palette, rect, fill, tail);
}

}  // namespace velmora::ui
