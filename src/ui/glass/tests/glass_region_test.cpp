#include "velmora/ui/glass_region.h"

#include <gtest/gtest.h>

#include "velmora/ui/testing/screen.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

TEST(GlassRegion, KeepsTheLastRecordOfAFrameWithTheClipAndFrame) {
  testing::Screen s;
  const gui::Id id = gui::Id::make("button");
  const gui::Rect clip{{10, 10}, {200, 100}};
  s.frame([&](gui::Ui& ui) {
    ui.set_clip_rect(clip);
    register_glass_region(ui, id, {{0, 0}, {50, 20}}, 10, gui::Color32::white());
    register_glass_region(ui, id, {{20, 20}, {80, 44}}, 12, gui::Color32::transparent());
  });
  auto region = glass_region(s.ctx, id);
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->rect, (gui::Rect{{20, 20}, {80, 44}}));
  EXPECT_EQ(region->clip, clip);
  EXPECT_EQ(region->frame, s.ctx.frame_nr());
  EXPECT_FLOAT_EQ(region->corner_radius, 12);
  EXPECT_EQ(region->tint, gui::Color32::transparent());
  EXPECT_TRUE(current_glass_region(s.ctx, id).has_value());
}

TEST(GlassRegion, AControlNoLongerDrawnKeepsItsRecordButIsNotCurrent) {
  testing::Screen s;
  const gui::Id id = gui::Id::make("row");
  s.frame([&](gui::Ui& ui) { register_glass_region(ui, id, {{0, 0}, {10, 10}}, 4, gui::Color32::black()); });
  s.frame([](gui::Ui&) {});
  EXPECT_TRUE(glass_region(s.ctx, id).has_value());
  EXPECT_FALSE(current_glass_region(s.ctx, id).has_value());
  EXPECT_FALSE(glass_region(s.ctx, gui::Id::make("never")).has_value());
}

}  // namespace
}  // namespace velmora::ui
