#include <gtest/gtest.h>

#include <set>

#include "platform/gui/core/color.h"
#include "platform/gui/core/galley.h"
#include "platform/gui/core/geometry.h"
#include "platform/gui/core/id.h"
#include "platform/gui/core/shape.h"

namespace platform::gui {
namespace {

TEST(Geometry, RectContainsIsEdgeInclusive) {
  Rect r{{0, 0}, {10, 20}};
  struct Case {
    Pos2 p;
    bool inside;
  } cases[] = {{{0, 0}, true},       {{10, 20}, true},     {{10, 0}, true}, {{5, 5}, true},
               {{-0.01f, 5}, false}, {{5, 20.01f}, false}, {{11, 0}, false}};
  for (const auto& c : cases) EXPECT_EQ(r.contains(c.p), c.inside) << c.p.x << "," << c.p.y;
}

TEST(Geometry, IntersectExpandTranslate) {
  Rect a{{0, 0}, {10, 10}}, b{{5, 5}, {20, 20}};
  EXPECT_EQ(a.intersect(b), (Rect{{5, 5}, {10, 10}}));
  EXPECT_TRUE(a.intersect(Rect{{11, 11}, {12, 12}}).is_empty());
  EXPECT_EQ(a.expand_sides(1, 2, 3, 4), (Rect{{-1, -3}, {12, 14}}));
  EXPECT_EQ(a.shrink(2), (Rect{{2, 2}, {8, 8}}));
  EXPECT_EQ(a.translate({1, -1}), (Rect{{1, -1}, {11, 9}}));
  EXPECT_EQ(a.union_with(Rect::nothing()), a);
  EXPECT_EQ(a.center(), (Pos2{5, 5}));
}

TEST(Geometry, RoundToGuiSnapsToThirtySecondths) {
  struct Case {
    float in, out;
  } cases[] = {{619.97f, 619.96875f}, {620.0f, 620.0f}, {0.01f, 0.0f},
               {0.02f, 0.03125f},     {-1.5f, -1.5f},   {10.0f / 3.0f, 3.34375f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(round_to_gui(c.in), c.out) << c.in;
  // 619.97 must stay below a 620 threshold after rounding.
  EXPECT_LT(round_to_gui(619.97f), 620.0f);
}

TEST(Geometry, Align2PlacesSizeInFrame) {
  Rect frame{{0, 0}, {100, 50}};
  EXPECT_EQ(Align2::center_center().align_size_within_rect({10, 10}, frame), (Rect{{45, 20}, {55, 30}}));
  EXPECT_EQ(Align2::right_bottom().align_size_within_rect({10, 10}, frame), (Rect{{90, 40}, {100, 50}}));
  EXPECT_EQ(Align2::left_top().pos_in_rect(frame), (Pos2{0, 0}));
  EXPECT_EQ(Align2::right_center().pos_in_rect(frame), (Pos2{100, 25}));
}

TEST(Color, PremultiplyRoundTrip) {
  struct Case {
    uint8_t r, g, b, a;
    Color32 premul;
  } cases[] = {{255, 255, 255, 255, {255, 255, 255, 255}},
               {255, 0, 0, 128, {128, 0, 0, 128}},
               {10, 20, 30, 0, {0, 0, 0, 0}},
               {200, 100, 50, 51, {40, 20, 10, 51}}};
  for (const auto& c : cases) {
    Color32 p = Color32::from_rgba_unmultiplied(c.r, c.g, c.b, c.a);
    EXPECT_EQ(p, c.premul) << int(c.r) << " " << int(c.a);
    uint8_t u[4];
    p.to_srgba_unmultiplied(u);
    if (c.a >= 128) {
      EXPECT_NEAR(u[0], c.r, 1);
      EXPECT_NEAR(u[1], c.g, 1);
    }
    EXPECT_EQ(u[3], c.a);
  }
}

TEST(Color, GammaMultiplyScalesEveryChannel) {
  Color32 c{200, 100, 50, 255};
  EXPECT_EQ(c.gamma_multiply(0.5f), (Color32{100, 50, 25, 128}));
  EXPECT_EQ(c.gamma_multiply(1.0f), c);
  EXPECT_EQ(c.gamma_multiply(0.0f), Color32::transparent());
  EXPECT_EQ(c.gamma_multiply(2.0f), c);  // clamped
}

TEST(Color, LinearSrgbKnownValues) {
  EXPECT_FLOAT_EQ(linear_from_srgb8(0), 0.0f);
  EXPECT_FLOAT_EQ(linear_from_srgb8(255), 1.0f);
  EXPECT_NEAR(linear_from_srgb8(188), 0.5029f, 1e-3);
  EXPECT_EQ(srgb8_from_linear(0.5f), 188);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(srgb8_from_linear(linear_from_srgb8(uint8_t(i))), i);
  // A linear-light midpoint of black and white is lighter than the sRGB midpoint.
  EXPECT_EQ(lerp_linear(Color32::black(), Color32::white(), 0.5f), Color32::from_gray(188));
}

TEST(Id, StableAndSalted) {
  Id a = Id::make("chat", 42);
  EXPECT_EQ(a, Id::make("chat", 42));
  EXPECT_NE(a, Id::make(42, "chat"));
  EXPECT_NE(a, Id::make("chat", 43));
  EXPECT_NE(Id::make("ab", "c"), Id::make("a", "bc"));
  EXPECT_EQ(a.with("row"), Id::make(a, "row"));
  EXPECT_NE(a.with("row"), Id::make("row"));
  EXPECT_FALSE(a.is_null());
  std::set<uint64_t> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(Id::make("row", i).value());
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(Mesh, AppendOffsetsIndices) {
  Mesh a, b;
  a.add_colored_rect({{0, 0}, {1, 1}}, Color32::white());
  b.add_colored_rect({{2, 2}, {3, 3}}, Color32::black());
  a.append(b);
  ASSERT_EQ(a.vertices.size(), 8u);
  ASSERT_EQ(a.indices.size(), 12u);
  EXPECT_EQ(a.indices[6], 4u);
  EXPECT_TRUE(a.is_valid());
  EXPECT_EQ(a.calc_bounds(), (Rect{{0, 0}, {3, 3}}));
  a.indices.push_back(99);
  EXPECT_FALSE(a.is_valid());
}

TEST(Galley, RowsAreCopiedOnWrite) {
  auto row = std::make_shared<Row>();
  Glyph g;
  g.chr = U'a';
  row->glyphs.push_back(g);
  PlacedRow first{{0, 0}, row, false};
  PlacedRow second = first;
  row.reset();
  second.row_mut().glyphs[0].chr = U'b';
  EXPECT_EQ(first.row->glyphs[0].chr, U'a');
  EXPECT_EQ(second.row->glyphs[0].chr, U'b');
  const Row* before = second.row.get();
  second.row_mut().glyphs[0].chr = U'c';  // sole owner now: mutated in place
  EXPECT_EQ(second.row.get(), before);
}

TEST(Shape, ShadowExpandsBySpreadAndOffsets) {
  Shadow sh{.offset_x = 2, .offset_y = 4, .blur = 8, .spread = 1, .color = Color32::black()};
  Shape s = Shape::shadow(sh, {{0, 0}, {10, 10}}, CornerRadius::same(4));
  const auto& r = std::get<RectShape>(s.v);
  EXPECT_EQ(r.rect, (Rect{{1, 3}, {13, 15}}));
  EXPECT_EQ(r.corner_radius, CornerRadius::same(5));
  EXPECT_EQ(r.blur_width, 8.0f);
  EXPECT_EQ(s.visual_bounding_rect(), sh.visual_bounding_rect({{0, 0}, {10, 10}}));
}

TEST(Shape, TranslateMovesNestedShapes) {
  Shape s(std::vector<Shape>{Shape::circle_filled({1, 1}, 1, Color32::white()),
                             Shape::line_segment({0, 0}, {2, 0}, {1, Color32::white()})});
  s.translate({10, 0});
  const auto& v = std::get<std::vector<Shape>>(s.v);
  EXPECT_EQ(std::get<CircleShape>(v[0].v).center, (Pos2{11, 1}));
  EXPECT_EQ(std::get<LineSegmentShape>(v[1].v).points[1], (Pos2{12, 0}));
}

TEST(PaintCallbackInfo, PixelRectsUseBottomLeftOrigin) {
  PaintCallbackInfo info{{{10, 10}, {30, 20}}, {{0, 0}, {100, 50}}, 2.0f, {200, 100}};
  EXPECT_EQ(info.viewport_in_pixels(), (std::array<int32_t, 4>{20, 60, 40, 20}));
  EXPECT_EQ(info.clip_rect_in_pixels(), (std::array<int32_t, 4>{0, 0, 200, 100}));
  info.clip_rect = Rect::everything();
  EXPECT_EQ(info.clip_rect_in_pixels(), (std::array<int32_t, 4>{0, 0, 200, 100}));
  info.viewport = {{150, 60}, {170, 80}};  // partly off screen
  EXPECT_EQ(info.viewport_in_pixels(), (std::array<int32_t, 4>{200, 0, 0, 0}));
}

}  // namespace
}  // namespace platform::gui
