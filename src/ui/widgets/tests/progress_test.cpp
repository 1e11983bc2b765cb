#include "velmora/ui/progress.h"

#include <gtest/gtest.h>

#include <cmath>

#include "velmora/ui/testing/screen.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;
using testing::Screen;

float gap(gui::Pos2 a, gui::Pos2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

TEST(Spinner, TwentyPointsOverTwoHundredFiftyDegrees) {
  const gui::Pos2 c{50, 50};
  const auto pts = spinner_points(c, 18, 0.0);
  ASSERT_EQ(pts.size(), 20u);
  for (gui::Pos2 p : pts) EXPECT_NEAR(gap(p, c), 7.0f, 1e-4) << "radius 18 / 2 - 2";
  EXPECT_NEAR(pts[0].x, 57, 1e-4);
  EXPECT_NEAR(pts[0].y, 50, 1e-4);
  const double end = 250.0 * M_PI / 180.0;
  EXPECT_NEAR(pts[19].x, 50 + 7 * std::cos(end), 1e-4);
  EXPECT_NEAR(pts[19].y, 50 + 7 * std::sin(end), 1e-4);
  const auto later = spinner_points(c, 18, 1.0 / 1.2);
  EXPECT_NEAR(later[0].x, pts[0].x, 1e-3) << "a whole turn later";
  for (gui::Pos2 p : spinner_points(c, 4, 0.3)) EXPECT_EQ(p, c) << "radius 0";
}

TEST(ProgressRing, ArcSegmentsAndClamping) {
  const gui::Pos2 c{0, 0};
  struct Case {
    float p;
    std::size_t points;
    gui::Pos2 last;
  };
  const Case cases[] = {
      {0.0f, 2, {0, -10}},  {1.0f, 121, {0, -10}}, {0.5f, 61, {0, 10}},
      {-3.0f, 2, {0, -10}}, {7.0f, 121, {0, -10}}, {0.25f, 31, {10, 0}},
  };
  for (const Case& k : cases) {
    const auto pts = progress_arc_points(c, 10, k.p);
    ASSERT_EQ(pts.size(), k.points) << k.p;
    EXPECT_NEAR(pts.front().x, 0, 1e-4) << "twelve o'clock";
    EXPECT_NEAR(pts.front().y, -10, 1e-4);
    EXPECT_NEAR(pts.back().x, k.last.x, 1e-3) << k.p;
    EXPECT_NEAR(pts.back().y, k.last.y, 1e-3) << k.p;
  }
  EXPECT_EQ(progress_arc_points(c, 10, 0)[0], progress_arc_points(c, 10, 0)[1]) << "a zero-length arc";
}

TEST(Spinner, OnlyAVisibleSpinnerAsksForItsNextFrame) {
  Screen s;
  gui::Rect where{{10, 10}, {30, 30}};
  gui::Rect clip{{0, 0}, {480, 360}};
  auto build = [&](gui::Ui& ui) {
    ui.set_clip_rect(clip);
    paint_spinner(ui, where, 18, gui::Color32::white());
  };
  auto visible = s.frame(build);
  EXPECT_NEAR(visible.root().repaint_delay.count(), 0.033, 1e-9);
  EXPECT_EQ(visible.shapes.size(), 1u);
  s.ctx.set_accessibility_enabled(true);
  EXPECT_NEAR(s.frame(build).root().repaint_delay.count(), 0.1, 1e-9) << "slower for a screen reader";
  s.ctx.set_accessibility_enabled(false);
  clip = {{100, 100}, {200, 200}};
  auto hidden = s.frame(build);
  EXPECT_GT(hidden.root().repaint_delay.count(), 1e6) << "a hidden spinner lets the window sleep";
  EXPECT_TRUE(hidden.shapes.empty());
}

TEST(ProgressRing, PaintsTheFaintTrackAndTheArcWithoutRepaints) {
  Screen s;
  auto out = s.frame([](gui::Ui& ui) {
    paint_progress_indicator(ui, {{0, 0}, {40, 40}}, 40, 0.5f, gui::Color32{200, 100, 0, 255});
  });
  ASSERT_EQ(out.shapes.size(), 2u);
  const auto& track = std::get<gui::CircleShape>(out.shapes[0].shape.v);
  EXPECT_FLOAT_EQ(track.radius, 18);
  EXPECT_EQ(track.stroke.color, (gui::Color32{60, 30, 0, 77}));
  const auto& arc = std::get<gui::PathShape>(out.shapes[1].shape.v);
  EXPECT_EQ(arc.points.size(), 61u);
  EXPECT_FALSE(arc.closed);
  EXPECT_FLOAT_EQ(arc.stroke.width, 2);
  EXPECT_GT(out.root().repaint_delay.count(), 1e6);
}

}  // namespace
}  // namespace velmora::ui
