#include "velmora/ui/bubble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "palettes.h"
#include "velmora/ui/derived_colors.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

float distance(gui::Pos2 a, gui::Pos2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

void expect_clean(const std::vector<gui::Pos2>& pts, const char* what) {
  ASSERT_GE(pts.size(), 3u) << what;
  for (std::size_t i = 1; i < pts.size(); ++i) EXPECT_GE(distance(pts[i - 1], pts[i]), 0.0001f) << what << " at " << i;
  EXPECT_GE(distance(pts.back(), pts.front()), 0.0001f) << what << ": not explicitly closed";
}

float signed_area(const std::vector<gui::Pos2>& pts) {
  float a = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const auto p = pts[i], q = pts[(i + 1) % pts.size()];
    a += p.x * q.y - q.x * p.y;
  }
  return a / 2;
}

TEST(BubbleOutline, TallBubblesGetSmoothCornersShortOnesRound) {
  const gui::Rect r{{100, 50}, {400, 150}};
  const auto tall = bubble_outline(r, kTailNone, 1);
  expect_clean(tall, "tall");
  EXPECT_EQ(tall.front(), (gui::Pos2{100, 64})) << "span 14";
  EXPECT_GT(signed_area(tall), 0) << "clockwise on screen";
  const auto short_ = bubble_outline(r, kTailNone, 3);
  expect_clean(short_, "short");
  EXPECT_EQ(short_.front(), (gui::Pos2{100, 50 + 40.5f})) << "w = 3, span 13.5";
  for (auto p : short_) {
    EXPECT_GE(p.x, 100 - 1e-3);
    EXPECT_LE(p.x, 400 + 1e-3);
  }
}

TEST(BubbleOutline, TheTailSticksOutAndBothSidesMirror) {
  const gui::Rect r{{100, 50}, {300, 150}};
  const auto right = bubble_outline(r, kTailRight, 1);
  const auto left = bubble_outline(r, kTailLeft, 1);
  expect_clean(right, "right");
  ASSERT_EQ(left.size(), right.size());
  const float reach = std::max_element(right.begin(), right.end(), [](auto a, auto b) { return a.x < b.x; })->x;
  EXPECT_NEAR(reach, 300 + 4.7935f, 1e-3);
  for (std::size_t i = 0; i < right.size(); ++i) {
    const gui::Pos2 m = right[right.size() - 1 - i];
    EXPECT_NEAR(left[i].x, 400 - m.x, 1e-3);
    EXPECT_NEAR(left[i].y, m.y, 1e-3);
  }
  EXPECT_GT(signed_area(left), 0) << "still clockwise";
}

TEST(BubbleOutline, SmallAndEmptyRectangles) {
  const auto small = bubble_outline({{0, 0}, {20, 10}}, kTailNone, 1);
  for (auto p : small) {
    EXPECT_GE(p.y, -1e-4);
    EXPECT_LE(p.y, 10 + 1e-4);
  }
  const auto flat = bubble_outline({{5, 5}, {5, 40}}, kTailRight, 1);
  EXPECT_LE(flat.size(), 2u) << "zero width: w = 0, a degenerate outline";
}

TEST(BubbleBackground, ClassicStyleShapesAndCorners) {
  const auto p = testing::dark_palette();
  const gui::Rect r{{10, 10}, {210, 70}};
  auto list = [](const gui::Shape& s) { return std::get<std::vector<gui::Shape>>(s.v); };
  const auto plain = list(bubble_background(p, r, p.bubble_in, kTailNone, 1, 0, 500));
  ASSERT_EQ(plain.size(), 3u) << "shadow, light edge, body";
  for (const auto& s : plain) EXPECT_EQ(std::get<gui::RectShape>(s.v).corner_radius, gui::CornerRadius::same(10));
  const auto& shadow = std::get<gui::RectShape>(plain[0].v);
  EXPECT_EQ(shadow.rect, r.translate({0, 2}));
  EXPECT_EQ(shadow.fill, faded_tint(p));
  EXPECT_FLOAT_EQ(shadow.blur_width, 6);
  EXPECT_EQ(std::get<gui::RectShape>(plain[1].v).rect, r.translate({0, -1}));
  EXPECT_EQ(std::get<gui::RectShape>(plain[2].v).fill, p.bubble_in);

  const auto tailed = list(bubble_background(p, r, p.bubble_out, kTailRight, 1, 0, 500));
  ASSERT_EQ(tailed.size(), 6u);
  const auto& body = std::get<gui::RectShape>(tailed[4].v);
  EXPECT_EQ(body.corner_radius, (gui::CornerRadius{10, 0, 10, 10})) << "square top corner on the tail side";
  const auto& tail = std::get<gui::PathShape>(tailed[5].v);
  EXPECT_EQ(tail.points, (std::vector<gui::Pos2>{{207, 10}, {207, 25.125f}, {218, 10}}));
  EXPECT_TRUE(std::get<gui::Mesh>(tailed[1].v).is_valid());
  const auto left = list(bubble_background(p, r, p.bubble_in, kTailLeft, 1, 0, 500));
  EXPECT_EQ(std::get<gui::RectShape>(left[4].v).corner_radius, (gui::CornerRadius{0, 10, 10, 10}));
}

TEST(BubbleBackground, ClassicLightEdgeColours) {
  auto dark = testing::dark_palette();
  const gui::Color32 fill{100, 100, 100, 255};
  dark.text = {200, 200, 200, 255};
  const auto shapes =
      std::get<std::vector<gui::Shape>>(bubble_background(dark, {{0, 0}, {90, 40}}, fill, 2, 1, 0, 1).v);
  EXPECT_EQ(std::get<gui::RectShape>(shapes[1].v).fill, (gui::Color32{113, 113, 113, 255}));  // 87.2 + 25.6
  const auto light = testing::light_palette();
  const auto lit = std::get<std::vector<gui::Shape>>(bubble_background(light, {{0, 0}, {90, 40}}, fill, 2, 1, 0, 1).v);
  EXPECT_EQ(std::get<gui::RectShape>(lit[1].v).fill, (gui::Color32{174, 174, 174, 255}));  // 52 + 122.4
}

TEST(BubbleBackground, GlassMeshShadesOutgoingBubblesDownTheList) {
  auto p = testing::dark_palette();
  p.glass = true;
  const float top = 0, bottom = 1000;
  auto mesh_of = [&](gui::Rect r, gui::Color32 fill, float ppp) {
    return std::get<gui::Mesh>(bubble_background(p, r, fill, kTailRight, ppp, top, bottom).v);
  };
  const gui::Mesh high = mesh_of({{100, 0}, {300, 60}}, p.bubble_out, 1);
  ASSERT_TRUE(high.is_valid());
  const auto n = high.vertices.size() / 2;
  ASSERT_GT(n, 3u);
  EXPECT_EQ(high.indices.size(), 3 * (2 * n + (n - 2))) << "band plus a full ear-clipped interior";
  const auto top_vertex = std::min_element(high.vertices.begin(), high.vertices.end(),
                                           [](const auto& a, const auto& b) { return a.pos.y < b.pos.y; });
  // The topmost vertex is an outer one (transparent); its inner partner sits at the list's top.
  for (std::size_t i = 0; i < n; ++i) {
    if (high.vertices[2 * i].pos.y <= 0.6f) {
      EXPECT_EQ(high.vertices[2 * i].color, p.bubble_out);
    }
  }
  EXPECT_TRUE(top_vertex->color.is_transparent());
  const gui::Mesh low = mesh_of({{100, 930}, {300, 1000}}, p.bubble_out, 1);
  std::size_t lowest = 0;
  for (std::size_t i = 0; i < low.vertices.size(); i += 2)
    if (low.vertices[i].pos.y > low.vertices[lowest].pos.y) lowest = i;
  const gui::Color32 deep = low.vertices[lowest].color;
  EXPECT_LE(std::abs(int(deep.b) - 255), 2);
  EXPECT_LE(std::abs(int(deep.g) - 145), 4) << "nearly the gradient blue";
  const gui::Mesh incoming = mesh_of({{100, 930}, {300, 1000}}, p.bubble_in, 1);
  for (std::size_t i = 0; i < incoming.vertices.size(); i += 2) EXPECT_EQ(incoming.vertices[i].color, p.bubble_in);
}

TEST(BubbleBackground, TheFeatherIsOnePhysicalPixel) {
  auto p = testing::dark_palette();
  p.glass = true;
  const auto mesh = std::get<gui::Mesh>(bubble_background(p, {{0, 0}, {200, 100}}, p.bubble_in, kTailRight, 2, 0, 0).v);
  float widest = 0;
  for (std::size_t i = 0; i < mesh.vertices.size(); i += 2)
    widest = std::max(widest, distance(mesh.vertices[i].pos, mesh.vertices[i + 1].pos));
  EXPECT_LE(widest, 2 * 0.25f / 0.5f + 1e-4) << "at most one physical pixel each side at a sharp corner";
  // Along a straight top edge the band is half a point wide in total.
  for (std::size_t i = 0; i < mesh.vertices.size(); i += 2) {
    const auto inner = mesh.vertices[i].pos, outer = mesh.vertices[i + 1].pos;
    if (std::abs(inner.x - 100) < 20 && inner.y < 1) {
      EXPECT_NEAR(distance(inner, outer), 0.5f, 1e-3);
    }
  }
  EXPECT_TRUE(std::get<gui::Mesh>(bubble_background(p, {{5, 5}, {5, 50}}, p.bubble_in, 1, 1, 0, 0).v).is_empty());
}

}  // namespace
}  // namespace velmora::ui
