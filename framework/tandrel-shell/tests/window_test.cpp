#include "tandrel/shell/window.h"

#include <gtest/gtest.h>

namespace tandrel::shell::window {
namespace {

using platform::gui::Pos2;
using platform::gui::Rect;
using platform::gui::ViewportInfo;

ViewportInfo at(float x, float y, float w, float h) {
  ViewportInfo vp;
  vp.inner_rect = Rect::from_min_size({x, y}, {w, h});
  vp.maximized = false;
  vp.minimized = false;
  return vp;
}

TEST(WindowGeometry, RecordsOnlyUsableChanges) {
  WindowGeometry g;
  EXPECT_TRUE(g.track(at(10, 20, 800, 600), 1.0f));
  EXPECT_EQ(g.size, (std::pair{800.0f, 600.0f}));
  EXPECT_EQ(g.position, (std::pair{10.0f, 20.0f}));
  EXPECT_EQ(g.maximized, false);

  EXPECT_FALSE(g.track(at(10.4f, 20, 800.4f, 600), 1.0f));  // within half a point
  EXPECT_TRUE(g.track(at(10, 20, 800.6f, 600), 1.0f));
  EXPECT_FLOAT_EQ(g.size->first, 800.6f);

  // Zoomed points are recorded as logical units.
  EXPECT_TRUE(g.track(at(10, 20, 800, 600), 1.25f));
  EXPECT_EQ(g.size, (std::pair{1000.0f, 750.0f}));

  // An off-range position is ignored; the size still counts.
  WindowGeometry h;
  EXPECT_TRUE(h.track(at(40000, 5, 640, 480), 1.0f));
  EXPECT_FALSE(h.position.has_value());
  EXPECT_FALSE(h.track(at(40000, 5, 640, 480), 1.0f));
  EXPECT_FALSE(h.track(at(0, 0, 0, 480), 1.0f) && h.size->first == 0);

  // Maximised: only the flag; minimised or full screen: nothing.
  ViewportInfo max = at(0, 0, 1920, 1080);
  max.maximized = true;
  const auto before = h.size;
  EXPECT_TRUE(h.track(max, 1.0f));
  EXPECT_EQ(h.maximized, true);
  EXPECT_EQ(h.size, before);
  EXPECT_FALSE(h.track(max, 1.0f));
  ViewportInfo min = at(1, 1, 2, 2);
  min.minimized = true;
  EXPECT_FALSE(h.track(min, 1.0f));
  ViewportInfo full = at(1, 1, 2, 2);
  full.fullscreen = true;
  EXPECT_FALSE(h.track(full, 1.0f));
  // Restored: the normal size is recorded again only when it differs.
  EXPECT_TRUE(h.track(at(0, 5, 640, 480), 1.0f));
  EXPECT_EQ(h.maximized, false);
}

TEST(WindowRescue, MovesOnlyWindowsThatNoMonitorShows) {
  const MonitorRect primary{0, 0, 1920, 1080};
  const MonitorRect second{1920, 0, 3840, 1080};
  const MonitorRect monitors[] = {primary, primary, second};
  struct Case {
    MonitorRect window;
    std::optional<Pos2> moved_to;
  };
  const Case cases[] = {
      {{100, 100, 900, 700}, std::nullopt},     {{2000, 100, 2800, 700}, std::nullopt},  // on the second monitor
      {{1919, 1079, 2500, 1500}, std::nullopt},                                          // one pixel is enough
      {{5000, 100, 5800, 700}, Pos2{560, 240}},                                          // centred on the primary
      {{-3000, -3000, 0, 0}, Pos2{0, 0}},  // larger than the monitor: its top-left corner
      {{4000, 4000, 7000, 6000}, Pos2{0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rescue_position(c.window, monitors), c.moved_to) << c.window.left << "," << c.window.top;
  }
  // Halves are rounded away from zero.
  EXPECT_EQ(rescue_position({5000, 0, 5801, 601}, monitors), (Pos2{560, 240}));
  const MonitorRect odd[] = {{0, 0, 1001, 1001}};
  EXPECT_EQ(rescue_position({5000, 0, 5100, 100}, odd), (Pos2{451, 451}));
}

TEST(WindowRescue, SkippedWhereTheDesktopHidesPositions) {
  EXPECT_FALSE(positions_known("wayland"));
  EXPECT_TRUE(positions_known("x11"));
  EXPECT_TRUE(positions_known("offscreen"));
}

}  // namespace
}  // namespace tandrel::shell::window
