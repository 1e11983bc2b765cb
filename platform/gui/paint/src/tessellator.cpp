#include "platform/gui/paint/tessellator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform::gui {
namespace {

struct Radii {
  float nw = 0, ne = 0, sw = 0, se = 0;
};

// Points per quarter circle: enough that the chord error stays well under a pixel.
int quarter_segments(float radius_px) {
  return std::clamp(int(std::ceil(std::sqrt(std::max(radius_px, 0.0f)) * 2.0f)), 1, 64);
}

void push_point(std::vector<Pos2>& out, Pos2 p) {
  if (!out.empty() && std::abs(out.back().x - p.x) < 1e-4f && std::abs(out.back().y - p.y) < 1e-4f) return;
  out.push_back(p);
}

void add_arc(std::vector<Pos2>& out, Pos2 c, float r, float a0, float a1, float ppp) {
  if (r <= 1e-3f) {
    push_point(out, c);
    return;
  }
  int n = quarter_segments(r * ppp);
  for (int i = 0; i <= n; ++i) {
    float a = a0 + (a1 - a0) * float(i) / float(n);
    push_point(out, {c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
}

void rounded_rect_points(Rect r, Radii rad, float ppp, std::vector<Pos2>& out) {
  out.clear();
  float half = std::max(0.0f, std::min(r.width(), r.height()) / 2.0f);
  auto clampr = [&](float v) { return std::clamp(v, 0.0f, half); };
  rad = {clampr(rad.nw), clampr(rad.ne), clampr(rad.sw), clampr(rad.se)};
  constexpr float pi = std::numbers::pi_v<float>;
  // Screen space has y down, so increasing angles turn clockwise on screen.
  add_arc(out, {r.min.x + rad.nw, r.min.y + rad.nw}, rad.nw, pi, 1.5f * pi, ppp);
  add_arc(out, {r.max.x - rad.ne, r.min.y + rad.ne}, rad.ne, 1.5f * pi, 2.0f * pi, ppp);
  add_arc(out, {r.max.x - rad.se, r.max.y - rad.se}, rad.se, 0.0f, 0.5f * pi, ppp);
  add_arc(out, {r.min.x + rad.sw, r.max.y - rad.sw}, rad.sw, 0.5f * pi, pi, ppp);
  if (out.size() > 1 && out.front().distance(out.back()) < 1e-4f) out.pop_back();
}

Vec2 miter(Vec2 n0, Vec2 n1) {
  Vec2 m = (n0 + n1) * 0.5f;
  float l2 = m.dot(m);
  if (l2 < 1e-6f) return n0;      // a full turn-back: any side will do
  return m / std::max(l2, 0.1f);  // limit very sharp miters
}

float signed_area(std::span<const Pos2> pts) {
  float a = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    Pos2 p = pts[i], q = pts[(i + 1) % pts.size()];
    a += p.x * q.y - q.x * p.y;
  }
  return a;
}

// Outward miter normals; for open paths the ends take their segment's normal. Returns a per-thread
// scratch buffer, valid until the next call: a frame tessellates hundreds of paths.
const std::vector<Vec2>& path_normals(std::span<const Pos2> pts, bool closed) {
  size_t n = pts.size();
  thread_local std::vector<Vec2> normals;
  normals.assign(n, Vec2{});
  if (n < 2) return normals;
  auto edge_normal = [&](size_t a, size_t b) { return (pts[b] - pts[a]).normalized().rot90(); };
  for (size_t i = 0; i < n; ++i) {
    if (!closed && i == 0) {
      normals[i] = edge_normal(0, 1);
    } else if (!closed && i == n - 1) {
      normals[i] = edge_normal(n - 2, n - 1);
    } else {
      normals[i] = miter(edge_normal((i + n - 1) % n, i), edge_normal(i, (i + 1) % n));
    }
  }
  if (closed && signed_area(pts) < 0) {
    for (auto& v : normals) v = -v;
  }
  return normals;
}

template <typename UvFn>
void fill_closed(std::span<const Pos2> pts, Color32 color, float feather, UvFn uv_of, Mesh& out) {
  size_t n = pts.size();
  if (n < 3 || color.is_transparent()) return;
  auto base = static_cast<uint32_t>(out.vertices.size());
  if (feather > 0) {
    const auto& normals = path_normals(pts, true);
    for (size_t i = 0; i < n; ++i) {
      Pos2 in = pts[i] - normals[i] * (feather / 2);
      Pos2 outp = pts[i] + normals[i] * (feather / 2);
      out.vertices.push_back({in, uv_of(in), color});
      out.vertices.push_back({outp, uv_of(outp), Color32::transparent()});
    }
    for (uint32_t i = 2; i < n; ++i) out.add_triangle(base, base + 2 * (i - 1), base + 2 * i);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t j = uint32_t((i + 1) % n);
      out.add_triangle(base + 2 * i, base + 2 * i + 1, base + 2 * j + 1);
      out.add_triangle(base + 2 * i, base + 2 * j + 1, base + 2 * j);
    }
  } else {
    for (Pos2 p : pts) out.vertices.push_back({p, uv_of(p), color});
    for (uint32_t i = 2; i < n; ++i) out.add_triangle(base, base + i - 1, base + i);
  }
}

void stroke_points(std::span<const Pos2> pts, bool closed, Stroke stroke, float feather, Mesh& out) {
  size_t n = pts.size();
  if (n < 2 || stroke.is_empty()) return;
  const auto& normals = path_normals(pts, closed);
  float w = stroke.width;
  Color32 t = Color32::transparent();
  // Offsets along the normal and colours of the vertices laid across the line at each point.
  float offs[4];
  Color32 cols[4];
  size_t k;
  if (feather <= 0) {
    k = 2;
    offs[0] = w / 2, offs[1] = -w / 2;
    cols[0] = cols[1] = stroke.color;
  } else if (w <= feather) {
    // Thinner than a pixel: a triangular ramp whose coverage matches the width.
    k = 3;
    offs[0] = feather, offs[1] = 0, offs[2] = -feather;
    cols[0] = t, cols[1] = stroke.color.gamma_multiply(w / feather), cols[2] = t;
  } else {
    k = 4;
    offs[0] = (w + feather) / 2, offs[1] = (w - feather) / 2, offs[2] = -offs[1], offs[3] = -offs[0];
    cols[0] = t, cols[1] = stroke.color, cols[2] = stroke.color, cols[3] = t;
  }
  auto base = static_cast<uint32_t>(out.vertices.size());
  for (size_t i = 0; i < n; ++i) {
    Vec2 shift{};
    if (!closed && feather > 0 && (i == 0 || i == n - 1)) {
      // Feathered caps: transparent vertices reach half a pixel past the end, opaque ones stop short.
      shift = (i == 0 ? pts[1] - pts[0] : pts[n - 2] - pts[n - 1]).normalized() * (feather / 2);
    }
    for (size_t j = 0; j < k; ++j) {
      bool clear = cols[j] == t;
      Pos2 p = pts[i] + normals[i] * offs[j] + (clear ? -shift : shift);
      out.vertices.push_back({p, kWhiteUv, cols[j]});
    }
  }
  size_t edges = closed ? n : n - 1;
  for (size_t e = 0; e < edges; ++e) {
    auto a = base + uint32_t(e * k), b = base + uint32_t(((e + 1) % n) * k);
    for (uint32_t j = 0; j + 1 < k; ++j) {
      out.add_triangle(a + j, a + j + 1, b + j);
      out.add_triangle(a + j + 1, b + j + 1, b + j);
    }
  }
  if (!closed && feather > 0) {
    for (uint32_t cap : {base, base + uint32_t((n - 1) * k)}) {
      for (uint32_t j = 1; j + 1 < k; ++j) out.add_triangle(cap, cap + j, cap + j + 1);
      out.add_triangle(cap, cap + uint32_t(k) - 2, cap + uint32_t(k) - 1);
    }
  }
}

Radii radii_of(CornerRadius r) { return {float(r.nw), float(r.ne), float(r.sw), float(r.se)}; }

Radii grow(Radii r, float d) {
  auto g = [&](float v) { return v > 0 ? std::max(0.0f, v + d) : 0.0f; };
  return {g(r.nw), g(r.ne), g(r.sw), g(r.se)};
}

void rect_fill(const RectShape& s, float ppp, float feather, Mesh& out) {
  if (s.fill.is_transparent() || !s.rect.is_positive()) return;
  float soft = feather;
  if (s.blur_width > 0) soft = std::max(feather, std::min(s.blur_width, std::min(s.rect.width(), s.rect.height())));
  thread_local std::vector<Pos2> pts;  // scratch, reused across shapes
  rounded_rect_points(s.rect, radii_of(s.corner_radius), ppp, pts);
  if (s.texture) {
    Rect r = s.rect, uv = s.uv;
    auto uv_of = [r, uv](Pos2 p) {
      return Pos2{uv.min.x + (p.x - r.min.x) / r.width() * uv.width(),
                  uv.min.y + (p.y - r.min.y) / r.height() * uv.height()};
    };
    fill_closed(pts, s.fill, soft, uv_of, out);
  } else {
    fill_closed(
        pts, s.fill, soft, [](Pos2) { return kWhiteUv; }, out);
  }
}

void rect_stroke(const RectShape& s, float ppp, float feather, Mesh& out) {
  if (s.stroke.is_empty()) return;
  float d = s.stroke_kind == StrokeKind::Inside    ? -s.stroke.width / 2
            : s.stroke_kind == StrokeKind::Outside ? s.stroke.width / 2
                                                   : 0.0f;
  Rect r = s.rect.expand(d);
  if (r.width() < 0 || r.height() < 0) return;
  thread_local std::vector<Pos2> pts;  // scratch, reused across shapes
  rounded_rect_points(r, grow(radii_of(s.corner_radius), d), ppp, pts);
  stroke_points(pts, true, s.stroke, feather, out);
}

}  // namespace

void rounded_rect_path(Rect r, CornerRadius radius, float pixels_per_point, std::vector<Pos2>& out) {
  rounded_rect_points(r, radii_of(radius), pixels_per_point, out);
}

void circle_path(Pos2 center, float radius, float pixels_per_point, std::vector<Pos2>& out) {
  out.clear();
  int n = 4 * quarter_segments(radius * pixels_per_point);
  for (int i = 0; i < n; ++i) {
    float a = 2.0f * std::numbers::pi_v<float> * float(i) / float(n);
    out.push_back({center.x + radius * std::cos(a), center.y + radius * std::sin(a)});
  }
}

Tessellator::Tessellator(float pixels_per_point, TessellationOptions options)
    : ppp_(pixels_per_point > 0 ? pixels_per_point : 1.0f),
      options_(options),
      feather_(options.feathering ? options.feathering_size_in_pixels / ppp_ : 0.0f) {}

void Tessellator::fill_convex_polygon(std::span<const Pos2> points, Color32 fill, Mesh& out) const {
  fill_closed(
      points, fill, feather_, [](Pos2) { return kWhiteUv; }, out);
}

void Tessellator::stroke_path(std::span<const Pos2> points, bool closed, Stroke stroke, Mesh& out) const {
  stroke_points(points, closed, stroke, feather_, out);
}

void Tessellator::rect(const RectShape& s, Mesh& out) const {
  rect_fill(s, ppp_, feather_, out);
  rect_stroke(s, ppp_, feather_, out);
}

void Tessellator::circle(const CircleShape& c, Mesh& out) const {
  if (c.radius <= 0) return;
  thread_local std::vector<Pos2> pts;  // scratch, reused across shapes
  circle_path(c.center, c.radius, ppp_, pts);
  fill_convex_polygon(pts, c.fill, out);
  stroke_path(pts, true, c.stroke, out);
}

void Tessellator::text(const TextShape& t, Mesh& out) const {
  if (!t.galley) return;
  float opacity = std::clamp(t.opacity_factor, 0.0f, 1.0f);
  if (opacity <= 0) return;
  float c = std::cos(t.angle), s = std::sin(t.angle);
  const std::array<float, 2> uv_scale{1.0f / std::max(options_.font_tex_size[0], 1.0f),
                                      1.0f / std::max(options_.font_tex_size[1], 1.0f)};
  auto place = [&](Pos2 p) {
    if (t.angle == 0.0f) return t.pos + p.to_vec2();
    return Pos2{t.pos.x + c * p.x - s * p.y, t.pos.y + s * p.x + c * p.y};
  };
  for (const auto& placed : t.galley->rows) {
    if (!placed.row) continue;
    const Mesh& m = placed.row->mesh;
    if (!m.is_valid()) continue;
    auto base = static_cast<uint32_t>(out.vertices.size());
    for (const Vertex& v : m.vertices) {
      Color32 col = t.override_text_color               ? *t.override_text_color
                    : v.color == Color32::placeholder() ? t.fallback_color
                                                        : v.color;
      Pos2 uv{v.uv.x * uv_scale[0], v.uv.y * uv_scale[1]};
      out.vertices.push_back({place(placed.pos + v.pos.to_vec2()), uv, col.gamma_multiply(opacity)});
    }
    for (uint32_t i : m.indices) out.indices.push_back(base + i);
    if (!t.underline.is_empty() && !placed.row->glyphs.empty()) {
      float y = placed.pos.y + placed.row->size.y - t.underline.width / 2;
      Stroke u{t.underline.width, t.underline.color.gamma_multiply(opacity)};
      Pos2 line[2] = {place({placed.pos.x, y}), place({placed.pos.x + placed.row->size.x, y})};
      stroke_path(line, false, u, out);
    }
  }
}

Mesh& Tessellator::mesh_for(TextureId tex, Rect clip_rect, std::vector<ClippedPrimitive>& out) const {
  if (!out.empty() && out.back().clip_rect == clip_rect) {
    if (auto* m = std::get_if<Mesh>(&out.back().primitive); m && (m->texture_id == tex || m->is_empty())) {
      m->texture_id = tex;
      return *m;
    }
  }
  Mesh m;
  m.texture_id = tex;
  out.push_back({clip_rect, std::move(m)});
  return std::get<Mesh>(out.back().primitive);
}

void Tessellator::tessellate_shape(const Shape& shape, Rect clip_rect, std::vector<ClippedPrimitive>& out) {
  if (clip_rect.is_empty() || !clip_rect.is_positive()) return;
  if (options_.coarse_tessellation_culling && !std::holds_alternative<std::vector<Shape>>(shape.v) &&
      !clip_rect.intersects(shape.visual_bounding_rect())) {
    return;
  }
  const TextureId white = TextureId::managed(0);
  if (const auto* v = std::get_if<std::vector<Shape>>(&shape.v)) {
    for (const auto& s : *v) tessellate_shape(s, clip_rect, out);
  } else if (const auto* c = std::get_if<CircleShape>(&shape.v)) {
    circle(*c, mesh_for(white, clip_rect, out));
  } else if (const auto* l = std::get_if<LineSegmentShape>(&shape.v)) {
    stroke_path(l->points, false, l->stroke, mesh_for(white, clip_rect, out));
  } else if (const auto* p = std::get_if<PathShape>(&shape.v)) {
    Mesh& m = mesh_for(white, clip_rect, out);
    if (p->closed) fill_convex_polygon(p->points, p->fill, m);
    stroke_path(p->points, p->closed, p->stroke, m);
  } else if (const auto* r = std::get_if<RectShape>(&shape.v)) {
    if (r->texture && *r->texture != white) {
      rect_fill(*r, ppp_, feather_, mesh_for(*r->texture, clip_rect, out));
      rect_stroke(*r, ppp_, feather_, mesh_for(white, clip_rect, out));
    } else {
      rect(*r, mesh_for(white, clip_rect, out));
    }
  } else if (const auto* t = std::get_if<TextShape>(&shape.v)) {
    TextureId tex = white;
    if (t->galley && !t->galley->rows.empty() && t->galley->rows[0].row) tex = t->galley->rows[0].row->mesh.texture_id;
    text(*t, mesh_for(tex, clip_rect, out));
  } else if (const auto* m = std::get_if<Mesh>(&shape.v)) {
    if (m->is_valid() && !m->is_empty()) mesh_for(m->texture_id, clip_rect, out).append(*m);
  } else if (const auto* cb = std::get_if<PaintCallback>(&shape.v)) {
    if (cb->callback) out.push_back({clip_rect, *cb});
  }
}

std::vector<ClippedPrimitive> tessellate_shapes(float pixels_per_point, const TessellationOptions& options,
                                                std::vector<ClippedShape> shapes) {
  Tessellator tess(pixels_per_point, options);
  std::vector<ClippedPrimitive> out;
  for (const auto& s : shapes) tess.tessellate_shape(s.shape, s.clip_rect, out);
  std::erase_if(out, [](const ClippedPrimitive& p) {
    const auto* m = std::get_if<Mesh>(&p.primitive);
    return m != nullptr && m->indices.empty();
  });
  return out;
}

}  // namespace platform::gui
