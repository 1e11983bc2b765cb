#include "platform/gui/input/input_state.h"

#include <gtest/gtest.h>

namespace platform::gui {
namespace {

KeyEvent key(Key k, Modifiers m = {}, bool pressed = true) { return KeyEvent{k, k, pressed, false, m}; }

TEST(InputState, ConsumeKeyRule) {
  Modifiers ctrl = Modifiers::ctrl_only(), shift = Modifiers::shift_only(), alt = Modifiers::alt_only();
  Modifiers ctrl_shift = ctrl;
  ctrl_shift.shift = true;
  Modifiers alt_shift = alt;
  alt_shift.shift = true;
  struct Case {
    const char* name;
    KeyEvent event;
    Modifiers asked;
    bool consumed;
  } cases[] = {
      {"plain matches plain", key(Key::Enter), {}, true},
      {"extra shift ignored", key(Key::Enter, shift), {}, true},
      {"extra alt ignored", key(Key::Escape, alt), {}, true},
      {"extra alt+shift ignored", key(Key::F, alt_shift), {}, true},
      {"ctrl held but not asked", key(Key::Enter, ctrl), {}, false},
      {"ctrl asked and held", key(Key::F, ctrl), ctrl, true},
      {"ctrl asked, not held", key(Key::F), ctrl, false},
      {"ctrl asked, ctrl+shift held", key(Key::F, ctrl_shift), ctrl, true},
      {"shift asked, not held", key(Key::Enter), shift, false},
      {"shift asked and held", key(Key::Enter, shift), shift, true},
      {"alt asked, not held", key(Key::F10), alt, false},
      {"release never matches", key(Key::Enter, {}, false), {}, false},
      {"other key", key(Key::Tab), {}, false},
  };
  for (const auto& c : cases) {
    InputState s;
    RawInput raw;
    raw.events = {c.event, TextEvent{"x"}};
    s.begin_pass(raw, 1);
    Key wanted = c.event.key == Key::Tab ? Key::Enter : c.event.key;
    EXPECT_EQ(s.consume_key(c.asked, wanted), c.consumed) << c.name;
    EXPECT_EQ(s.events().size(), c.consumed ? 1u : 2u) << c.name;
  }
}

TEST(InputState, ConsumeKeyRemovesEveryMatchOnce) {
  InputState s;
  RawInput raw;
  raw.events = {key(Key::Escape), PointerMovedEvent{{1, 1}}, key(Key::Escape, Modifiers::shift_only()),
                key(Key::Escape, Modifiers::ctrl_only())};
  s.begin_pass(raw, 1);
  EXPECT_TRUE(s.key_pressed(Key::Escape));
  EXPECT_TRUE(s.consume_key({}, Key::Escape));
  EXPECT_EQ(s.events().size(), 2u);  // the pointer move and the Ctrl+Escape stay
  EXPECT_FALSE(s.consume_key({}, Key::Escape));
  EXPECT_TRUE(s.consume_key(Modifiers::ctrl_only(), Key::Escape));
  EXPECT_FALSE(s.key_pressed(Key::Escape));
}

TEST(InputState, WheelUnitsBecomePoints) {
  struct Case {
    const char* name;
    MouseWheelEvent wheel;
    Vec2 smooth;
    float zoom;
  } cases[] = {
      {"one line down", {MouseWheelUnit::Line, {0, -1}, TouchPhase::Move, {}}, {0, -40}, 1},
      {"points kept", {MouseWheelUnit::Point, {3, 7.5f}, TouchPhase::Start, {}}, {3, 7.5f}, 1},
      {"page is screen height", {MouseWheelUnit::Page, {0, 1}, TouchPhase::End, {}}, {0, 600}, 1},
      {"shift makes it horizontal",
       {MouseWheelUnit::Line, {0, 2}, TouchPhase::Move, Modifiers::shift_only()},
       {80, 0},
       1},
      {"ctrl zooms", {MouseWheelUnit::Line, {0, 5}, TouchPhase::Move, Modifiers::ctrl_only()}, {0, 0}, 2.7182817f},
  };
  for (const auto& c : cases) {
    InputState s;
    RawInput raw;
    raw.screen_rect = Rect{{0, 0}, {800, 600}};
    raw.events = {c.wheel};
    s.begin_pass(raw, 1);
    EXPECT_EQ(s.smooth_scroll_delta, c.smooth) << c.name;
    EXPECT_FLOAT_EQ(s.zoom_delta, c.zoom) << c.name;
    // The event itself keeps its unit and phase for whoever wants the raw form.
    const auto& e = std::get<MouseWheelEvent>(s.events().at(0));
    EXPECT_EQ(e.unit, c.wheel.unit) << c.name;
    EXPECT_EQ(e.phase, c.wheel.phase) << c.name;
  }
  EXPECT_EQ(InputOptions{}.line_scroll_speed, 40.0f);
}

TEST(InputState, ScrollDeltaIsPerPassAndWritable) {
  InputState s;
  RawInput raw;
  raw.events = {MouseWheelEvent{MouseWheelUnit::Line, {0, 1}, TouchPhase::Move, {}}};
  s.begin_pass(raw, 1);
  s.smooth_scroll_delta.x += 25;  // app code redirecting input
  EXPECT_EQ(s.smooth_scroll_delta, (Vec2{25, 40}));
  s.begin_pass(RawInput{}, 1);
  EXPECT_EQ(s.smooth_scroll_delta, (Vec2{0, 0}));
}

TEST(InputState, ClicksDoubleAndTripleClicks) {
  InputState s;
  auto press = [](Pos2 p, bool down) { return PointerButtonEvent{p, PointerButton::Primary, down, {}}; };
  auto frame = [&](double t, std::vector<Event> events) {
    RawInput raw;
    raw.time = t;
    raw.events = std::move(events);
    s.begin_pass(raw, 1);
  };
  frame(0.0, {PointerMovedEvent{{10, 10}}, press({10, 10}, true)});
  EXPECT_TRUE(s.pointer().primary_pressed);
  EXPECT_TRUE(s.pointer().primary_down());
  EXPECT_EQ(s.pointer().press_origin, (Pos2{10, 10}));
  frame(0.05, {press({10, 10}, false)});
  EXPECT_TRUE(s.pointer().primary_clicked);
  EXPECT_FALSE(s.pointer().double_clicked);
  frame(0.1, {press({11, 10}, true), press({11, 10}, false)});
  EXPECT_TRUE(s.pointer().double_clicked);
  frame(0.2, {press({11, 11}, true), press({11, 11}, false)});
  EXPECT_TRUE(s.pointer().triple_clicked);
  EXPECT_FALSE(s.pointer().double_clicked);
  // A press that wanders off is a drag, not a click.
  frame(5.0, {press({10, 10}, true), PointerMovedEvent{{40, 10}}, press({40, 10}, false)});
  EXPECT_FALSE(s.pointer().primary_clicked);
  EXPECT_TRUE(s.pointer().primary_released);
  frame(5.1, {PointerGoneEvent{}});
  EXPECT_FALSE(s.pointer().hover_pos.has_value());
  EXPECT_FLOAT_EQ(s.stable_dt(), 0.1f);
}

TEST(InputState, KeysDownFocusAndContentRect) {
  InputState s;
  RawInput raw;
  raw.screen_rect = Rect{{0, 0}, {400, 300}};
  raw.safe_area_insets = {10, 0, 20, 5};
  raw.events = {key(Key::A)};
  s.begin_pass(raw, 2);
  EXPECT_TRUE(s.key_down(Key::A));
  EXPECT_EQ(s.content_rect(), (Rect{{10, 20}, {400, 295}}));
  EXPECT_FLOAT_EQ(s.pixels_per_point(), 2);
  RawInput lost;
  lost.events = {WindowFocusedEvent{false}};
  s.begin_pass(lost, 2);
  EXPECT_FALSE(s.focused());
  EXPECT_FALSE(s.key_down(Key::A));
}

TEST(Key, NamesAreShortAndRoundTrip) {
  struct Case {
    Key key;
    const char* name;
  } cases[] = {{Key::A, "A"},           {Key::Num7, "7"},          {Key::Plus, "+"},           {Key::Equals, "="},
               {Key::Minus, "-"},       {Key::Comma, ","},         {Key::Slash, "/"},          {Key::Questionmark, "?"},
               {Key::OpenBracket, "["}, {Key::CloseBracket, "]"},  {Key::F10, "F10"},          {Key::Escape, "Escape"},
               {Key::Enter, "Enter"},   {Key::ArrowUp, "ArrowUp"}, {Key::PageDown, "PageDown"}};
  for (const auto& c : cases) EXPECT_EQ(name(c.key), c.name);
  for (int i = 0; i < kKeyCount; ++i) EXPECT_EQ(key_from_name(name(Key(i))), Key(i)) << i;
  EXPECT_FALSE(key_from_name("NoSuchKey").has_value());
}

}  // namespace
}  // namespace platform::gui
