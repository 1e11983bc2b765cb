#include "platform/gui/paint/tessellator.h"

#include <gtest/gtest.h>

#include <numbers>

#include "raster.h"

namespace platform::gui {
namespace {

using testing::AlphaCanvas;
constexpr float kPi = std::numbers::pi_v<float>;

Mesh tessellate_one(const Shape& s, float ppp, bool feathering = true) {
  auto prims = tessellate_shapes(ppp, {.feathering = feathering}, {ClippedShape{Rect::everything(), s}});
  Mesh all;
  for (auto& p : prims) {
    if (auto* m = std::get_if<Mesh>(&p.primitive)) all.append(*m);
  }
  return all;
}

TEST(Tessellator, FilledShapesCoverTheirArea) {
  struct Case {
    const char* name;
    Shape shape;
    float ppp;
    float area;  // in points
    Pos2 inside;
    Pos2 outside;
  } cases[] = {
      {"square", Shape::rect_filled({{10, 10}, {30, 20}}, {}, Color32::white()), 1, 200, {20, 15}, {9, 9}},
      {"square hidpi", Shape::rect_filled({{10, 10}, {30, 20}}, {}, Color32::white()), 2, 200, {20, 15}, {9, 9}},
      {"rounded",
       Shape::rect_filled({{10, 10}, {50, 40}}, CornerRadius::same(8), Color32::white()),
       1,
       1200 - (4 - kPi) * 64,
       {30, 25},
       {10.5f, 10.5f}},
      {"radius clamped",
       Shape::rect_filled({{10, 10}, {30, 30}}, CornerRadius::same(200), Color32::white()),
       1,
       kPi * 100,
       {20, 20},
       {11, 11}},
      {"circle", Shape::circle_filled({30, 30}, 15, Color32::white()), 1, kPi * 225, {30, 30}, {17, 17}},
      {"triangle",
       Shape::convex_polygon({{10, 10}, {40, 10}, {10, 40}}, Color32::white(), {}),
       1,
       450,
       {15, 15},
       {38, 38}},
      {"triangle ccw",
       Shape::convex_polygon({{10, 10}, {10, 40}, {40, 10}}, Color32::white(), {}),
       1,
       450,
       {15, 15},
       {38, 38}},
  };
  for (const auto& c : cases) {
    Mesh m = tessellate_one(c.shape, c.ppp);
    ASSERT_TRUE(m.is_valid()) << c.name;
    AlphaCanvas canvas(int(64 * c.ppp), int(64 * c.ppp), c.ppp);
    canvas.draw(m);
    float area_px = c.area * c.ppp * c.ppp;
    EXPECT_NEAR(canvas.sum(), area_px, area_px * 0.02f + 2.0f) << c.name;
    EXPECT_NEAR(canvas.at(c.inside), 1.0f, 1e-3) << c.name;
    EXPECT_LT(canvas.at(c.outside), 0.01f) << c.name;
  }
}

TEST(Tessellator, FeatheredEdgeIsAOnePixelRamp) {
  Mesh m = tessellate_one(Shape::rect_filled({{10, 10}, {30, 20}}, {}, Color32::white()), 1);
  AlphaCanvas canvas(40, 40, 1);
  canvas.draw(m);
  // Pixel 9 is outside the edge at x = 10 (ramp from 9.5 to 10.5 reaches it only at 9.5), 10 is half covered.
  EXPECT_LT(canvas.at_px(9, 15), 0.01f);
  EXPECT_NEAR(canvas.at_px(10, 15), 1.0f, 0.01f);
  Mesh shifted = tessellate_one(Shape::rect_filled({{10.5f, 10}, {30, 20}}, {}, Color32::white()), 1);
  AlphaCanvas c2(40, 40, 1);
  c2.draw(shifted);
  EXPECT_NEAR(c2.at_px(10, 15), 0.5f, 0.01f);
}

TEST(Tessellator, WithoutFeatheringARectIsTwoTriangles) {
  Mesh m = tessellate_one(Shape::rect_filled({{0, 0}, {10, 10}}, {}, Color32::white()), 1, false);
  EXPECT_EQ(m.vertices.size(), 4u);
  EXPECT_EQ(m.indices.size(), 6u);
}

TEST(Tessellator, StrokesCoverWidthTimesLength) {
  struct Case {
    const char* name;
    Shape shape;
    float area;
    float tolerance;
  } cases[] = {
      {"horizontal 2pt", Shape::line_segment({10, 20}, {50, 20}, {2, Color32::white()}), 80, 2},
      {"diagonal 3pt", Shape::line_segment({10, 10}, {40, 50}, {3, Color32::white()}), 150, 4},
      {"hairline 0.5pt", Shape::line_segment({10, 20}, {50, 20}, {0.5f, Color32::white()}), 20, 1.5f},
      {"polyline", Shape::line({{10, 10}, {50, 10}, {50, 50}}, {2, Color32::white()}), 160, 4},
      {"circle outline", Shape::circle_stroke({30, 30}, 20, {2, Color32::white()}), 2 * kPi * 20 * 2, 6},
  };
  for (const auto& c : cases) {
    Mesh m = tessellate_one(c.shape, 1);
    ASSERT_TRUE(m.is_valid()) << c.name;
    AlphaCanvas canvas(64, 64, 1);
    canvas.draw(m);
    EXPECT_NEAR(canvas.sum(), c.area, c.tolerance) << c.name;
  }
}

TEST(Tessellator, StrokeKindPlacesOutline) {
  Rect r{{20, 20}, {40, 40}};
  struct Case {
    StrokeKind kind;
    Rect bounds;  // every vertex lies inside this, feathering included
    Pos2 covered;
  } cases[] = {
      {StrokeKind::Inside, r.expand(0.5f), {21, 30}},
      {StrokeKind::Middle, r.expand(1.5f), {20, 30}},
      {StrokeKind::Outside, r.expand(2.5f), {18.5f, 30}},
  };
  for (const auto& c : cases) {
    Mesh m = tessellate_one(Shape::rect_stroke(r, {}, {2, Color32::white()}, c.kind), 1);
    for (const auto& v : m.vertices) EXPECT_TRUE(c.bounds.contains(v.pos)) << int(c.kind) << " " << v.pos.x;
    AlphaCanvas canvas(64, 64, 1);
    canvas.draw(m);
    EXPECT_GT(canvas.at(c.covered), 0.9f) << int(c.kind);
    EXPECT_EQ(canvas.at({30, 30}), 0.0f) << int(c.kind);
  }
}

TEST(Tessellator, BlurredRectFadesAcrossBlurWidth) {
  RectShape s;
  s.rect = {{20, 20}, {60, 60}};
  s.fill = Color32::white();
  s.blur_width = 10;
  Mesh m = tessellate_one(Shape(s), 1);
  AlphaCanvas canvas(80, 80, 1);
  canvas.draw(m);
  EXPECT_NEAR(canvas.at_px(20, 40), 0.55f, 0.06f);  // the edge is halfway
  EXPECT_LT(canvas.at_px(15, 40), 0.06f);
  EXPECT_NEAR(canvas.at_px(25, 40), 1.0f, 0.06f);
  EXPECT_NEAR(canvas.sum(), 1600, 40);  // blur moves coverage, it does not add any
}

TEST(Tessellator, TexturedRectMapsUvAndSplitsMeshes) {
  TextureId tex = TextureId::user(7);
  RectShape img;
  img.rect = {{0, 0}, {10, 20}};
  img.fill = Color32::white();
  img.texture = tex;
  img.uv = {{0.25f, 0}, {0.75f, 1}};
  img.stroke = {1, Color32::black()};
  auto prims = tessellate_shapes(1, {.feathering = false}, {{Rect::everything(), Shape(img)}});
  ASSERT_EQ(prims.size(), 2u);
  const auto& fill = std::get<Mesh>(prims[0].primitive);
  EXPECT_EQ(fill.texture_id, tex);
  for (const auto& v : fill.vertices) {
    EXPECT_FLOAT_EQ(v.uv.x, 0.25f + v.pos.x / 10 * 0.5f);
    EXPECT_FLOAT_EQ(v.uv.y, v.pos.y / 20);
  }
  EXPECT_EQ(std::get<Mesh>(prims[1].primitive).texture_id, TextureId::managed(0));
}

TEST(Tessellator, BatchesCullsAndKeepsCallbacksInOrder) {
  Rect clip_a{{0, 0}, {100, 100}}, clip_b{{0, 0}, {50, 50}};
  PaintCallback cb{{{0, 0}, {10, 10}}, [](const PaintCallbackInfo&, const GlCallbackContext&) {}};
  std::vector<ClippedShape> shapes = {
      {clip_a, Shape::rect_filled({{0, 0}, {10, 10}}, {}, Color32::white())},
      {clip_a, Shape::circle_filled({20, 20}, 5, Color32::white())},
      {clip_a, Shape::rect_filled({{200, 200}, {210, 210}}, {}, Color32::white())},  // culled
      {clip_b, Shape::rect_filled({{0, 0}, {10, 10}}, {}, Color32::white())},
      {clip_b, Shape(cb)},
      {clip_b, Shape::rect_filled({{0, 0}, {10, 10}}, {}, Color32::white())},
      {Rect::nothing(), Shape::rect_filled({{0, 0}, {10, 10}}, {}, Color32::white())},  // empty clip
  };
  auto prims = tessellate_shapes(1, {}, shapes);
  ASSERT_EQ(prims.size(), 4u);
  EXPECT_EQ(prims[0].clip_rect, clip_a);
  EXPECT_EQ(prims[1].clip_rect, clip_b);
  EXPECT_TRUE(std::holds_alternative<PaintCallback>(prims[2].primitive));
  EXPECT_TRUE(std::holds_alternative<Mesh>(prims[3].primitive));
  Mesh first = tessellate_one(shapes[0].shape, 1);
  Mesh second = tessellate_one(shapes[1].shape, 1);
  EXPECT_EQ(std::get<Mesh>(prims[0].primitive).vertices.size(), first.vertices.size() + second.vertices.size());
}

TEST(Tessellator, InvalidMeshesAreDropped) {
  Mesh bad;
  bad.colored_vertex({0, 0}, Color32::white());
  bad.indices = {0, 1, 2};
  EXPECT_TRUE(tessellate_shapes(1, {}, {{Rect::everything(), Shape(bad)}}).empty());
}

std::shared_ptr<Galley> one_row_galley() {
  auto row = std::make_shared<Row>();
  row->mesh.texture_id = TextureId::managed(0);
  row->mesh.add_rect_with_uv({{0, 0}, {8, 10}}, {{0.1f, 0.1f}, {0.2f, 0.2f}}, Color32::placeholder());
  row->mesh.add_rect_with_uv({{8, 0}, {16, 10}}, {{0.1f, 0.1f}, {0.2f, 0.2f}}, Color32{10, 20, 30, 255});
  row->size = {16, 12};
  row->glyphs.resize(2);
  auto g = std::make_shared<Galley>();
  g->rows.push_back({{0, 0}, row, false});
  g->rect = {{0, 0}, {16, 12}};
  g->mesh_bounds = {{0, 0}, {16, 10}};
  return g;
}

TEST(Tessellator, TextColoursOpacityAndAngle) {
  Tessellator tess(1, {.feathering = false});
  TextShape t;
  t.pos = {100, 50};
  t.galley = one_row_galley();
  t.fallback_color = Color32{200, 0, 0, 255};
  Mesh m;
  tess.text(t, m);
  ASSERT_EQ(m.vertices.size(), 8u);
  EXPECT_EQ(m.vertices[0].color, (Color32{200, 0, 0, 255}));   // placeholder takes the fallback
  EXPECT_EQ(m.vertices[4].color, (Color32{10, 20, 30, 255}));  // explicit colours stay
  EXPECT_EQ(m.vertices[5].pos, (Pos2{116, 50}));
  EXPECT_EQ(m.vertices[0].uv, (Pos2{0.1f, 0.1f}));

  t.override_text_color = Color32{0, 0, 255, 255};
  t.opacity_factor = 0.5f;
  t.angle = kPi / 2;
  m.clear();
  tess.text(t, m);
  for (const auto& v : m.vertices) EXPECT_EQ(v.color, (Color32{0, 0, 128, 128}));
  // A quarter turn clockwise maps +x onto +y around pos.
  EXPECT_NEAR(m.vertices[5].pos.x, 100, 1e-4);
  EXPECT_NEAR(m.vertices[5].pos.y, 66, 1e-4);

  t.angle = 0;
  t.opacity_factor = 1;
  t.override_text_color.reset();
  t.underline = {1, Color32::white()};
  m.clear();
  tess.text(t, m);
  EXPECT_GT(m.vertices.size(), 8u);
  EXPECT_TRUE(m.is_valid());
}

}  // namespace
}  // namespace platform::gui
