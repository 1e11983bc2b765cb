// Tab and Shift+Tab between registered primary controls, with the toolkit's own buttons and text field.
#include <gtest/gtest.h>

#include <map>

#include "platform/gui/widgets/text_edit.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/ui/focus.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;
using testing::Screen;

struct Window {
  // Registered out of slot order on purpose: Tab follows slots, not layout.
  std::vector<std::pair<std::string, FocusSlot>> controls{
      {"rail", FocusSlot::of(25)}, {"list", FocusSlot::of(3)}, {"row", FocusSlot::of(17, 2)}};
  std::map<std::string, gui::Response> seen;
  bool with_text_field = false;
  std::string text;
  gui::Response field;
  std::vector<gui::Event> left_in_input;

  void build(gui::Ui& ui) {
    gui::Context& ctx = ui.ctx();
    update_keyboard_navigation(ctx);
    capture_tab(ctx, true);
    left_in_input = ctx.input_mut([](gui::InputState& i) { return i.events(); });
    seen.clear();
    for (auto& [name, slot] : controls) seen[name] = reveal_focused_tab_control(gui::button(ui, name), slot);
    if (with_text_field) field = gui::TextEdit::singleline(text).show(ui).response;
    resolve_tab(ctx, true);
  }
  std::function<void(gui::Ui&)> fn() {
    return [this](gui::Ui& ui) { build(ui); };
  }
};

std::optional<std::string> focused_name(Screen& s, Window& w) {
  auto f = s.ctx.focused();
  for (auto& [name, r] : w.seen)
    if (f && r.id == *f) return name;
  return std::nullopt;
}

const gui::Modifiers kShift = gui::Modifiers::shift_only();

TEST(TabNavigation, TabFromNothingGoesToTheFirstSlotAndWraps) {
  Screen s;
  Window w;
  s.frame(w.fn());
  s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
  EXPECT_EQ(focused_name(s, w), "list");
  s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
  EXPECT_EQ(focused_name(s, w), "row");
  s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
  EXPECT_EQ(focused_name(s, w), "rail");
  s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
  EXPECT_EQ(focused_name(s, w), "list") << "wraps to the first";
  s.frame(w.fn(), {Screen::key(gui::Key::Tab, kShift)});
  EXPECT_EQ(focused_name(s, w), "rail") << "Shift+Tab from the first wraps to the last";
  EXPECT_TRUE(keyboard_navigation_flag(s.ctx));
}

TEST(TabNavigation, ShiftTabFromNothingGoesToTheLast) {
  Screen s;
  Window w;
  s.frame(w.fn());
  s.frame(w.fn(), {Screen::key(gui::Key::Tab, kShift)});
  EXPECT_EQ(focused_name(s, w), "rail");
}

TEST(TabNavigation, PressesInOneFrameAddUp) {
  Screen s;
  Window w;
  s.frame(w.fn());
  s.frame(w.fn(), {Screen::key(gui::Key::Tab), Screen::key(gui::Key::Tab)});
  EXPECT_EQ(focused_name(s, w), "row") << "two controls on from nothing";
  s.frame(w.fn(), {Screen::key(gui::Key::Tab), Screen::key(gui::Key::Tab, kShift)});
  EXPECT_EQ(focused_name(s, w), "row") << "Tab and Shift+Tab cancel out";
}

TEST(TabNavigation, ChordsWithCtrlOrAltStayInTheInput) {
  Screen s;
  Window w;
  s.frame(w.fn());
  const gui::Modifiers chords[] = {
      gui::Modifiers::ctrl_only(), gui::Modifiers::alt_only(), {false, true, true, false, true}};
  for (gui::Modifiers m : chords) {
    s.frame(w.fn(), {Screen::key(gui::Key::Tab, m)});
    ASSERT_EQ(w.left_in_input.size(), 1u);
    EXPECT_EQ(std::get<gui::KeyEvent>(w.left_in_input[0]).modifiers, m);
  }
  s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
  EXPECT_TRUE(w.left_in_input.empty()) << "a plain Tab is taken";
}

TEST(TabNavigation, WithNothingRegisteredTabVanishesAndNothingGainsFocus) {
  Screen s;
  Window w;
  w.controls.clear();
  w.controls.emplace_back("plain", FocusSlot::of(0));
  // A plain toolkit button that is not registered: the toolkit would focus it on Tab.
  auto build = [&](gui::Ui& ui) {
    update_keyboard_navigation(ui.ctx());
    capture_tab(ui.ctx(), true);
    w.left_in_input = ui.ctx().input_mut([](gui::InputState& i) { return i.events(); });
    w.seen["plain"] = gui::button(ui, "plain");
    resolve_tab(ui.ctx(), true);
  };
  s.frame(build);
  s.frame(build, {Screen::key(gui::Key::Tab)});
  EXPECT_TRUE(w.left_in_input.empty());
  EXPECT_FALSE(s.ctx.focused().has_value());
}

TEST(TabNavigation, AFocusedTextFieldKeepsTab) {
  Screen s;
  Window w;
  w.with_text_field = true;
  s.frame(w.fn());
  s.ctx.request_focus(w.field.id);
  s.frame(w.fn());
  s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
  EXPECT_EQ(w.left_in_input.size(), 1u) << "not captured while a text field wants the keyboard";
}

TEST(TabNavigation, ARowScrolledAwayStepsFromWhereItsSlotWouldBe) {
  Screen s;
  Window w;
  w.controls = {{"a", FocusSlot::of(17, 1)}, {"b", FocusSlot::of(17, 5)}, {"c", FocusSlot::of(17, 9)}};
  s.frame(w.fn());
  s.ctx.request_focus(w.seen["b"].id);
  s.frame(w.fn());
  // Row b leaves the list while it holds focus; its slot stays the request's starting point.
  w.controls = {{"a", FocusSlot::of(17, 1)}, {"c", FocusSlot::of(17, 9)}};
  s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
  EXPECT_EQ(focused_name(s, w), "c");
}

TEST(TabNavigation, ADisabledControlIsNeverRegistered) {
  Screen s;
  s.frame([](gui::Ui& ui) {
    ui.disable();
    reveal_focused_tab_control(gui::button(ui, "off"), FocusSlot::of(4));
  });
  EXPECT_TRUE(tab_control_registry(s.ctx).entries.empty());
}

TEST(TabNavigation, TheSameSlotTwiceKeepsTheSecondWidget) {
  Screen s;
  gui::Response second;
  s.frame([&](gui::Ui& ui) {
    reveal_focused_tab_control(gui::button(ui, "one"), FocusSlot::of(9));
    second = reveal_focused_tab_control(gui::button(ui, "two"), FocusSlot::of(9));
  });
  auto reg = tab_control_registry(s.ctx);
  ASSERT_EQ(reg.entries.size(), 1u);
  EXPECT_EQ(reg.entries[0].widget, second.id);
}

TEST(KeyboardNavigationFlag, OnWithTabOffWithAPressArrowsOnlyForStampedWidgets) {
  Screen s;
  gui::Response b;
  bool stamp = false;
  auto build = [&](gui::Ui& ui) {
    update_keyboard_navigation(ui.ctx());
    b = gui::button(ui, "b");
    if (stamp) stamp_frame(ui.ctx(), b.id);
  };
  s.frame(build);
  EXPECT_FALSE(keyboard_navigation_flag(s.ctx));
  s.frame(build, {Screen::key(gui::Key::Tab)});
  EXPECT_TRUE(keyboard_navigation_flag(s.ctx));
  s.frame(build);
  EXPECT_TRUE(keyboard_navigation_flag(s.ctx)) << "stays on";
  s.click(build, {300, 300});
  EXPECT_FALSE(keyboard_navigation_flag(s.ctx)) << "a press turns it off";
  s.ctx.request_focus(b.id);
  s.frame(build, {Screen::key(gui::Key::ArrowDown)});
  EXPECT_FALSE(keyboard_navigation_flag(s.ctx)) << "arrows count only on a stamped widget";
  stamp = true;
  s.frame(build);
  s.frame(build, {Screen::key(gui::Key::ArrowDown)});
  EXPECT_TRUE(keyboard_navigation_flag(s.ctx));
  EXPECT_TRUE(keyboard_navigation_active(s.ctx));
}

}  // namespace
}  // namespace velmora::ui

namespace velmora::ui {
namespace {

TEST(TabNavigation, AFocusedControlCutOffByItsClipRerunsThePassOncePerFrame) {
  Screen s;
  gui::Response r;
  std::uint64_t passes = 0;
  gui::Rect clip{{0, 0}, {480, 360}};
  auto build = [&](gui::Ui& ui) {
    ++passes;
    ui.set_clip_rect(clip);
    r = reveal_focused_tab_control(gui::button(ui, "row"), FocusSlot::of(17, 3));
  };
  s.frame(build);
  s.ctx.request_focus(r.id);
  passes = 0;
  s.frame(build);
  EXPECT_EQ(passes, 1u) << "inside its clip: no extra pass";
  clip = {{0, 0}, {480, r.rect.center().y}};
  for (int frame = 0; frame < 2; ++frame) {
    passes = 0;
    auto out = s.frame(build);
    EXPECT_EQ(passes, 2u) << "cut off: one discarded pass";
    ASSERT_FALSE(out.platform_output.request_discard_reasons.empty());
    EXPECT_EQ(out.platform_output.request_discard_reasons[0], "reveal primary Tab control");
  }
}

TEST(KeyboardNavigationFlag, ActiveAsksThisPassWhileTheStoredFlagIsOff) {
  Screen s;
  std::optional<bool> active;
  auto build = [&](gui::Ui& ui) { active = keyboard_navigation_active(ui.ctx()); };
  s.frame(build);
  EXPECT_EQ(active, false);
  s.frame(build, {Screen::key(gui::Key::Tab)});
  EXPECT_EQ(active, true) << "a Tab in this pass";
  s.frame(build, {Screen::key(gui::Key::Tab), gui::PointerButtonEvent{{5, 5}, gui::PointerButton::Primary, true, {}}});
  EXPECT_EQ(active, false) << "a press in the same pass wins";
  s.frame(build, {Screen::key(gui::Key::ArrowDown)});
  EXPECT_EQ(active, false) << "arrows need a stamped focused widget";
  EXPECT_FALSE(keyboard_navigation_flag(s.ctx)) << "asking stores nothing";
}

}  // namespace
}  // namespace velmora::ui
