#include "platform/gui/paint/painter.h"

#include <gtest/gtest.h>

namespace platform::gui {
namespace {

Color32 fill_of(const ClippedShape& s) { return std::get<RectShape>(s.shape.v).fill; }

TEST(Painter, DrainOrdersByOrderThenAreaOrder) {
  GraphicLayers layers;
  LayerId bg = LayerId::background();
  LayerId win_a{Order::Middle, Id::make("a")}, win_b{Order::Middle, Id::make("b")};
  LayerId tip{Order::Tooltip, Id::make("tip")}, modal{Order::Modal, Id::make("modal")};
  auto put = [&](LayerId l, uint8_t tag) {
    Painter(layers, l, Rect::everything()).rect_filled({{0, 0}, {1, 1}}, {}, Color32::from_gray(tag));
  };
  put(tip, 5);
  put(win_b, 3);
  put(modal, 4);
  put(win_a, 2);
  put(bg, 1);
  std::vector<LayerId> area_order = {win_b, win_a};  // a was moved to the top
  auto shapes = layers.drain(area_order);
  ASSERT_EQ(shapes.size(), 5u);
  uint8_t expected[] = {1, 3, 2, 4, 5};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(fill_of(shapes[i]).r, expected[i]) << i;
  EXPECT_TRUE(layers.drain(area_order).empty());
}

TEST(Painter, ClipRectsNarrowAndOpacityFades) {
  GraphicLayers layers;
  LayerId l{Order::Middle, Id::make("w")};
  Painter p(layers, l, {{0, 0}, {100, 100}});
  Painter child = p.with_clip_rect({{50, 50}, {200, 200}});
  EXPECT_EQ(child.clip_rect(), (Rect{{50, 50}, {100, 100}}));
  child.set_opacity(0.5f);
  child.rect_filled({{0, 0}, {1, 1}}, {}, Color32{200, 100, 0, 255});
  TextShape t;
  child.add(Shape(t));
  p.circle_filled({1, 1}, 1, Color32::white());
  auto shapes = layers.list(l).shapes();
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[0].clip_rect, child.clip_rect());
  EXPECT_EQ(fill_of(shapes[0]), (Color32{100, 50, 0, 128}));
  EXPECT_FLOAT_EQ(std::get<TextShape>(shapes[1].shape.v).opacity_factor, 0.5f);
  EXPECT_EQ(std::get<CircleShape>(shapes[2].shape.v).fill, Color32::white());
  EXPECT_EQ(shapes[2].clip_rect, p.clip_rect());
}

TEST(Painter, ReservedSlotsAndTranslatedRanges) {
  GraphicLayers layers;
  LayerId l{Order::Middle, Id::make("w")};
  Painter p(layers, l, {{0, 0}, {100, 100}});
  ShapeIdx frame = p.add_noop();
  size_t start = p.layer_size();
  p.circle_filled({10, 10}, 2, Color32::white());
  p.line_segment({0, 0}, {5, 0}, {1, Color32::white()});
  p.translate_range(start, p.layer_size(), {0, 20});
  p.set(frame, Shape::rect_filled({{0, 0}, {50, 50}}, {}, Color32::black()));
  auto shapes = layers.list(l).shapes();
  EXPECT_TRUE(std::holds_alternative<RectShape>(shapes[0].shape.v));
  EXPECT_EQ(std::get<CircleShape>(shapes[1].shape.v).center, (Pos2{10, 30}));
  EXPECT_EQ(shapes[1].clip_rect, (Rect{{0, 20}, {100, 120}}));
  EXPECT_EQ(std::get<LineSegmentShape>(shapes[2].shape.v).points[1], (Pos2{5, 20}));

  Painter hidden = p;
  hidden.set_opacity(0);
  ShapeIdx idx = hidden.rect_filled({{0, 0}, {1, 1}}, {}, Color32::white());
  EXPECT_EQ(idx.value, 3u);                // index stays valid
  EXPECT_EQ(layers.drain({}).size(), 3u);  // but nothing is drawn
}

}  // namespace
}  // namespace platform::gui
