#include "tandrel/scroll/smooth_scroll.h"

#include <gtest/gtest.h>

#include <vector>

namespace tandrel::scroll {
namespace {

namespace gui = platform::gui;
using gui::MouseWheelEvent;
using gui::MouseWheelUnit;
using gui::TouchPhase;
using gui::Vec2;

MouseWheelEvent wheel(Vec2 delta, MouseWheelUnit unit = MouseWheelUnit::Line, TouchPhase phase = TouchPhase::Move,
                      gui::Modifiers modifiers = {}) {
  return {unit, delta, phase, modifiers};
}
MouseWheelEvent pixels(Vec2 delta, TouchPhase phase = TouchPhase::Move) {
  return wheel(delta, MouseWheelUnit::Point, phase);
}

// One frame: the toolkit folds the input, the service rewrites it, and the delta the screens would see is
// returned.
struct Frames {
  gui::Context ctx;
  SmoothScroll scroll;

  Vec2 frame(double time, std::vector<gui::Event> events = {}, bool second_pass = false) {
    gui::RawInput raw;
    raw.time = time;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {800, 600});
    raw.events = std::move(events);
    Vec2 seen;
    static_cast<void>(ctx.run(std::move(raw), [&](gui::Context& c) {
      scroll.update(c);
      seen = c.input_mut([](gui::InputState& in) { return in.smooth_scroll_delta; });
      if (second_pass && c.is_first_pass()) c.request_discard("test");
    }));
    return seen;
  }
};

TEST(SmoothScroll, OneWheelLineIsLongerUnlessTheApplicationChoseItsOwn) {
  Frames f;
  f.frame(1.0);  // the first update sets the distance for the frames after it
  EXPECT_EQ(f.frame(1.02, {wheel({0, -1})}), (Vec2{0, -120}));
  EXPECT_EQ(f.ctx.input_mut([](gui::InputState& in) { return in.options().line_scroll_speed; }), 120.0f);

  Frames g;
  static_cast<void>(g.ctx.run(
      {}, [](gui::Context& c) { c.input_mut([](gui::InputState& in) { in.options().line_scroll_speed = 50; }); }));
  g.frame(1.0);
  EXPECT_EQ(g.frame(1.02, {wheel({0, -1})}), (Vec2{0, -50}));
}

TEST(SmoothScroll, TwoDimensionalScrollingLocksToOneAxis) {
  struct Row {
    Vec2 delta;
    ScrollAxis axis;
    Vec2 seen;
  };
  const Row rows[] = {
      {{10, 9}, ScrollAxis::Vertical, {0, 9}},  // 10 is not more than 1.2 x 9
      {{13, 10}, ScrollAxis::Horizontal, {13, 0}},
      {{0, -4}, ScrollAxis::Vertical, {0, -4}},
  };
  for (const Row& row : rows) {
    Frames f;
    EXPECT_EQ(f.frame(1.0, {pixels(row.delta)}), row.seen) << row.delta.x << "," << row.delta.y;
    EXPECT_EQ(f.scroll.axis(), row.axis) << row.delta.x << "," << row.delta.y;
  }
}

TEST(SmoothScroll, ALockHoldsForPreciseInputButLineInputIsClassifiedAgain) {
  Frames f;
  f.frame(1.0, {pixels({0, 10})});
  ASSERT_EQ(f.scroll.axis(), ScrollAxis::Vertical);
  // Precise and within 0.15 s: the vertical lock holds although the motion is horizontal.
  EXPECT_EQ(f.frame(1.1, {pixels({20, 1})}), (Vec2{0, 1}));
  EXPECT_EQ(f.scroll.axis(), ScrollAxis::Vertical);
  // Line input within the lifetime is classified anew.
  f.frame(1.2, {wheel({2, 0})});
  EXPECT_EQ(f.scroll.axis(), ScrollAxis::Horizontal);
  // Without input past the lifetime the lock goes.
  f.frame(1.5);
  EXPECT_EQ(f.scroll.axis(), ScrollAxis::Free);
}

TEST(SmoothScroll, TheHorizontalModifierMakesTheWheelHorizontal) {
  Frames f;
  f.frame(1.0);
  const Vec2 seen =
      f.frame(1.02, {wheel({0, -1}, MouseWheelUnit::Line, TouchPhase::Move, gui::Modifiers::shift_only())});
  EXPECT_EQ(f.scroll.axis(), ScrollAxis::Horizontal);
  EXPECT_EQ(seen.y, 0.0f);
  EXPECT_EQ(seen.x, -120.0f);
}

TEST(SmoothScroll, WithoutMomentumTouchpadScrollingIsPassedOn) {
  Frames f;
  EXPECT_EQ(f.frame(1.0, {pixels({0, 10})}), (Vec2{0, 10}));
  EXPECT_FALSE(f.scroll.tracking());
  f.frame(1.5);
  EXPECT_FALSE(f.scroll.flinging());
}

TEST(SmoothScroll, ASwipeAmplifiesAndFlingsAtTheReleaseVelocity) {
  Frames f;
  f.scroll.set_momentum(true);
  // Six samples 10 ms apart, 5 points each, amplified to 9: 30 points... over 0.05 s before amplification
  // would be 600 points/s; the samples hold the amplified offsets.
  Vec2 seen;
  for (int i = 0; i <= 5; ++i) seen = f.frame(1.0 + 0.01 * i, {pixels({0, 30.0f / 1.8f / 5})});
  EXPECT_NEAR(seen.y, 30.0f / 5, 1e-4);  // the toolkit's delta is amplified too
  ASSERT_TRUE(f.scroll.tracking());
  EXPECT_EQ(f.scroll.samples().size(), 6u);
  // The end arrives with the last sample 10 ms old: 30 points over 0.05 s.
  f.frame(1.06, {pixels({0, 0}, TouchPhase::End)});
  EXPECT_FALSE(f.scroll.tracking());
  ASSERT_TRUE(f.scroll.flinging());
  EXPECT_NEAR(f.scroll.velocity().y, 600.0f, 0.5f);
  EXPECT_EQ(f.scroll.velocity().x, 0.0f);
  // The next frame glides by time step x velocity and slows down.
  const Vec2 glide = f.frame(1.076);
  EXPECT_NEAR(glide.y, 0.016f * 600.0f, 0.05f);
  EXPECT_LT(f.scroll.velocity().y, 600.0f);
  // A second layout pass in one frame does not advance it.
  const float before = f.scroll.velocity().y;
  f.frame(1.092, {}, /*second_pass=*/true);
  EXPECT_LT(f.scroll.velocity().y, before);
  const float after_first = f.scroll.velocity().y;
  EXPECT_NEAR(after_first, before * std::exp(-0.016f / 0.35f), 0.01f);
}

TEST(SmoothScroll, AFlingStopsAtTheStopSpeedOnInputOrAPressedButton) {
  Frames f;
  f.scroll.set_momentum(true);
  f.frame(1.0, {pixels({0, 10})});
  f.frame(1.01, {pixels({0, 10})});
  f.frame(1.02, {pixels({0, 0}, TouchPhase::End)});
  ASSERT_TRUE(f.scroll.flinging());
  double t = 1.02;
  int steps = 0;
  while (f.scroll.flinging() && steps < 1000) {
    t += 0.05;
    f.frame(t);
    ++steps;
    if (f.scroll.flinging()) {
      EXPECT_GT(f.scroll.velocity().length(), 40.0f);
    }
  }
  EXPECT_FALSE(f.scroll.flinging());
  EXPECT_LE(f.scroll.velocity().length(), 40.0f);
  EXPECT_GT(f.scroll.velocity().length(), 40.0f * std::exp(-0.05f / 0.35f) - 0.01f);

  // A pressed button ends a fling at once.
  f.frame(t + 1, {pixels({0, 10})});
  f.frame(t + 1.01, {pixels({0, 10})});
  f.frame(t + 1.02, {pixels({0, 0}, TouchPhase::End)});
  ASSERT_TRUE(f.scroll.flinging());
  f.frame(t + 1.03, {gui::PointerButtonEvent{{5, 5}, gui::PointerButton::Primary, true, {}}});
  EXPECT_FALSE(f.scroll.flinging());
}

TEST(SmoothScroll, RestingFingersReleaseWithoutVelocity) {
  Frames f;
  f.scroll.set_momentum(true);
  f.frame(1.0, {pixels({0, 10})});
  f.frame(1.01, {pixels({0, 10})});
  f.frame(1.2, {pixels({0, 0}, TouchPhase::End)});  // lifted 0.19 s after the last motion
  EXPECT_FALSE(f.scroll.flinging());
  EXPECT_EQ(f.scroll.velocity(), (Vec2{}));
}

TEST(SmoothScroll, WithoutPhasesAPauseEndsTheGesture) {
  Frames f;
  f.scroll.set_momentum(true);
  f.frame(1.0, {pixels({0, 10})});
  f.frame(1.01, {pixels({0, 10})});
  f.frame(1.1);
  EXPECT_TRUE(f.scroll.tracking());  // 0.09 s: not yet
  f.frame(1.17);
  EXPECT_FALSE(f.scroll.tracking());
  EXPECT_TRUE(f.scroll.flinging());  // the timeout keeps the samples' velocity: 18 points in 10 ms

  // Once a phase was seen, only an end phase ends a gesture.
  Frames g;
  g.scroll.set_momentum(true);
  g.frame(1.0, {pixels({0, 10}, TouchPhase::Start)});
  g.frame(1.01, {pixels({0, 10})});
  g.frame(1.5);
  EXPECT_TRUE(g.scroll.tracking());
}

TEST(SmoothScroll, SamplesAreBoundedInNumberAndAge) {
  Frames f;
  f.scroll.set_momentum(true);
  for (int i = 0; i < 40; ++i) f.frame(1.0 + 0.001 * i, {pixels({0, 1})});
  EXPECT_EQ(f.scroll.samples().size(), 16u);
  EXPECT_EQ(f.scroll.pushed(), 40u);
  Frames g;
  g.scroll.set_momentum(true);
  g.frame(1.0, {pixels({0, 1}, TouchPhase::Start)});
  g.frame(1.05, {pixels({0, 1})});
  g.frame(1.3, {pixels({0, 1})});
  g.frame(1.31, {pixels({0, 1})});
  ASSERT_EQ(g.scroll.samples().size(), 2u);  // the old ones dropped, two always kept
  EXPECT_EQ(g.scroll.samples().front().time, 1.3);
}

}  // namespace
}  // namespace tandrel::scroll
