// The fixed test scene: one of every shape kind, textures and a paint callback, on a 320 x 240 screen.
#pragma once

#include <memory>
#include <vector>

#include "platform/gui/core/shape.h"

namespace platform::gui::testing {

inline constexpr std::array<uint32_t, 2> kSceneSize{320, 240};
inline const TextureId kChecker = TextureId::managed(1);

// Texture 0 stands in for the font atlas: white at the origin, a 2x2-texel "glyph" block elsewhere.
inline ColorImage scene_atlas() {
  ColorImage img = ColorImage::filled({8, 8}, Color32::transparent());
  img.at(0, 0) = Color32::white();
  for (size_t y = 4; y < 8; ++y) {
    for (size_t x = 4; x < 8; ++x) img.at(x, y) = Color32::white();
  }
  return img;
}

inline ColorImage scene_checker() {
  ColorImage img = ColorImage::filled({4, 4}, Color32::from_rgb(220, 40, 40));
  for (size_t y = 0; y < 4; ++y) {
    for (size_t x = 0; x < 4; ++x) {
      if ((x + y) % 2) img.at(x, y) = Color32::from_rgb(40, 40, 220);
    }
  }
  return img;
}

inline std::shared_ptr<Galley> scene_galley() {
  auto row = std::make_shared<Row>();
  row->mesh.texture_id = TextureId::managed(0);
  for (int i = 0; i < 5; ++i) {
    float x = float(i) * 10;
    row->mesh.add_rect_with_uv({{x, 0}, {x + 8, 12}}, {{0.5f, 0.5f}, {1, 1}}, Color32::placeholder());
  }
  row->size = {50, 14};
  auto g = std::make_shared<Galley>();
  g->rows.push_back({{0, 0}, row, false});
  g->rect = {{0, 0}, {50, 14}};
  g->mesh_bounds = {{0, 0}, {50, 12}};
  return g;
}

inline std::vector<ClippedShape> scene_shapes(PaintCallback callback) {
  const Rect all = Rect::everything();
  std::vector<ClippedShape> s;
  auto add = [&](Shape shape, Rect clip = Rect::everything()) { s.push_back({clip, std::move(shape)}); };
  add(Shape::rect_filled({{0, 0}, {320, 240}}, {}, Color32::from_rgb(30, 32, 36)));
  // Shadow (blurred rect) behind a rounded, stroked card.
  add(Shape::shadow({.offset_x = 3, .offset_y = 5, .blur = 12, .spread = 0, .color = Color32{0, 0, 0, 160}},
                    {{16, 16}, {136, 86}}, CornerRadius::same(10)));
  RectShape card;
  card.rect = {{16, 16}, {136, 86}};
  card.corner_radius = {10, 10, 2, 20};
  card.fill = Color32::from_rgb(240, 240, 235);
  card.stroke = {2, Color32::from_rgb(0, 120, 215)};
  card.stroke_kind = StrokeKind::Inside;
  add(Shape(card));
  add(Shape::rect_stroke({{150, 16}, {200, 66}}, CornerRadius::same(6), {3, Color32::from_rgb(255, 200, 0)},
                         StrokeKind::Outside));
  add(Shape::rect_stroke({{215, 16}, {265, 66}}, {}, {1, Color32::from_rgb(200, 200, 200)}, StrokeKind::Middle));
  // Circles.
  add(Shape(CircleShape{{290, 40}, 20, Color32::from_rgb(37, 211, 102), {2, Color32::white()}}));
  add(Shape::circle_filled({290, 40}, 3, Color32{0, 0, 0, 128}));
  // Lines: thick, thin, hairline, diagonal.
  add(Shape::line_segment({16, 110}, {136, 110}, {4, Color32::from_rgb(255, 80, 80)}));
  add(Shape::line_segment({16, 120}, {136, 120}, {1, Color32::white()}));
  add(Shape::line_segment({16, 128}, {136, 128}, {0.4f, Color32::white()}));
  add(Shape::line_segment({16, 140}, {136, 170}, {2, Color32::from_rgb(120, 200, 255)}));
  // Paths: open polyline and convex polygon.
  add(Shape::line({{150, 150}, {170, 110}, {190, 150}, {210, 110}}, {2.5f, Color32::from_rgb(255, 140, 0)}));
  add(Shape::convex_polygon({{230, 110}, {270, 120}, {260, 160}, {225, 150}}, Color32{90, 60, 180, 255},
                            {1.5f, Color32::white()}));
  // Image with a uv sub-rect and tint, then a rounded image.
  add(Shape::image(kChecker, {{16, 180}, {76, 230}}, {{0, 0}, {1, 1}}, Color32::white()));
  RectShape avatar;
  avatar.rect = {{86, 180}, {136, 230}};
  avatar.corner_radius = CornerRadius::same(25);
  avatar.fill = Color32::from_gray(200);
  avatar.texture = kChecker;
  avatar.uv = {{0.25f, 0.25f}, {0.75f, 0.75f}};
  add(Shape(avatar));
  // Mesh with per-vertex colours.
  Mesh m;
  m.colored_vertex({150, 230}, Color32::from_rgb(255, 0, 0));
  m.colored_vertex({190, 180}, Color32::from_rgb(0, 255, 0));
  m.colored_vertex({210, 230}, Color32::from_rgb(0, 0, 255));
  m.add_triangle(0, 1, 2);
  add(Shape(m));
  // Text: a fake galley in the fallback colour, one faded and one rotated with an override colour.
  TextShape t;
  t.pos = {225, 180};
  t.galley = scene_galley();
  t.fallback_color = Color32::from_rgb(255, 255, 255);
  t.underline = {1, Color32::from_rgb(0, 160, 255)};
  add(Shape(t));
  t.pos = {225, 200};
  t.opacity_factor = 0.5f;
  t.underline = {};
  add(Shape(t));
  t.pos = {300, 180};
  t.opacity_factor = 1;
  t.override_text_color = Color32::from_rgb(255, 100, 100);
  t.angle = 1.5707963f;
  add(Shape(t));
  // Clipped: a circle cut by its clip rect.
  add(Shape::circle_filled({200, 90}, 18, Color32::from_rgb(255, 0, 255)), {{182, 90}, {240, 108}});
  // A paint callback, then a translucent rect over it: drawn with the painter's state intact.
  callback.rect = {{150, 72}, {180, 102}};
  add(Shape(callback));
  add(Shape::rect_filled({{165, 80}, {195, 100}}, CornerRadius::same(4), Color32{0, 0, 128, 128}));
  (void)all;
  return s;
}

}  // namespace platform::gui::testing
