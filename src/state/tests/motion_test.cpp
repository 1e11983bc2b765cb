#include "velmora/state/motion.h"

#include <gtest/gtest.h>

namespace velmora::state {
namespace {

using namespace std::chrono_literals;

TEST(Motion, PacingRaisesShortDelaysOnlyForAccessibilityClients) {
  EXPECT_EQ(paced_repaint_delay(40ms, false), 40ms);
  for (auto d : {std::chrono::nanoseconds(40ms), std::chrono::nanoseconds(0), std::chrono::nanoseconds(100ms)}) {
    EXPECT_EQ(paced_repaint_delay(d, true), 100ms) << d.count();
  }
  EXPECT_EQ(paced_repaint_delay(150ms, true), 150ms);
  EXPECT_EQ(paced_repaint_delay(1050ms, true), 1050ms);
}

TEST(Motion, SpinnerSizes) {
  struct Case {
    float side, radius;
    int points;
  };
  for (const auto& c : {Case{24, 10, 10}, Case{300, 148, 128}, Case{16, 6, 8}}) {
    const auto s = spinner_shape(0, 0, c.side, 0.5);
    EXPECT_FLOAT_EQ(s.radius, c.radius) << c.side;
    EXPECT_EQ(s.points, c.points) << c.side;
    ASSERT_EQ(s.line.size(), static_cast<std::size_t>(c.points));
    const auto [x, y] = s.line.front();
    EXPECT_NEAR(std::hypot(x, y), c.radius, 1e-3);
  }
}

TEST(Motion, TheCursorBlinksForFiveSecondsAfterInputOrAFocusChange) {
  BlinkState s;
  EXPECT_TRUE(cursor_may_blink(s, 7, true, 10.0));
  EXPECT_TRUE(cursor_may_blink(s, 7, false, 14.9));
  EXPECT_FALSE(cursor_may_blink(s, 7, false, 15.0));
  EXPECT_TRUE(cursor_may_blink(s, 8, false, 16.0));              // another field
  EXPECT_FALSE(cursor_may_blink(s, std::nullopt, false, 16.5));  // the window lost focus
  EXPECT_TRUE(cursor_may_blink(s, 8, false, 30.0));              // focus back: a new window
  EXPECT_FALSE(cursor_may_blink(s, 8, false, 35.5));
  EXPECT_TRUE(cursor_may_blink(s, 8, true, 36.0));
}

}  // namespace
}  // namespace velmora::state
