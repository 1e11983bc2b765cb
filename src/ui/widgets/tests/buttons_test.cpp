#include "velmora/ui/buttons.h"

#include <gtest/gtest.h>

#include "palettes.h"
#include "platform/gui/layout/scroll_area.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/context_setup.h"
#include "velmora/ui/focus.h"
#include "velmora/ui/glass_region.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;
using testing::Screen;
using theme::Icon;

class Buttons : public ::testing::Test {
 protected:
  Buttons() {
    set_interface_font_flag(1);
    setup_ui_context(s.ctx);
    s.frame([](gui::Ui&) {});
  }
  gui::Vec2 label_size(const char* family, const std::string& text) {
    return s.ctx.fonts()->layout_no_wrap(text, {13, gui::FontFamily::named(family)}, gui::Color32::white())->size();
  }
  // The filled rects of a frame, in painting order.
  static std::vector<gui::RectShape> rects(const gui::FullOutput& out) {
    std::vector<gui::RectShape> found;
    for (const auto& c : out.shapes)
      if (const auto* r = std::get_if<gui::RectShape>(&c.shape.v); r && !r->texture) found.push_back(*r);
    return found;
  }
  Screen s;
  Palette p = testing::dark_palette();
};

TEST_F(Buttons, SizesFollowTheLabel) {
  gui::Response primary, danger, text, text_icon, empty, empty_icon;
  float width = 0;
  s.frame([&](gui::Ui& ui) {
    primary = primary_button(ui, p, "Link with phone number", true);
    danger = danger_button(ui, p, "Log out");
    text = text_button(ui, p, std::nullopt, "Archive", false);
    text_icon = text_button(ui, p, Icon::Archive, "Archive", false);
    empty = text_button(ui, p, std::nullopt, "", false);
    empty_icon = text_button(ui, p, Icon::Plus, "", false);
    width = button_width(ui, "Archive", true);
  });
  EXPECT_EQ(primary.rect.size(), (label_size("inter-semibold", "Link with phone number") + gui::Vec2{36, 16}));
  EXPECT_EQ(danger.rect.size(), (label_size("inter-semibold", "Log out") + gui::Vec2{36, 16}));
  EXPECT_EQ(text.rect.size(), (label_size("inter-medium", "Archive") + gui::Vec2{24, 14}));
  EXPECT_FLOAT_EQ(text_icon.rect.width(), text.rect.width() + 21);
  EXPECT_FLOAT_EQ(width, text_icon.rect.width());
  const float empty_line = s.ctx.fonts()->row_height({13, gui::FontFamily::named("inter-medium")});
  EXPECT_FLOAT_EQ(empty.rect.width(), 24);
  EXPECT_FLOAT_EQ(empty.rect.height(), 14 + empty_line);
  EXPECT_FLOAT_EQ(empty_icon.rect.width(), 45);
}

TEST_F(Buttons, PrimaryButtonHoverPressAndKeyboard) {
  gui::Response r;
  auto build = [&](gui::Ui& ui) { r = primary_button(ui, p, "Continue", true); };
  s.frame(build);
  auto idle = rects(s.frame(build));
  ASSERT_FALSE(idle.empty());
  EXPECT_EQ(idle[0].fill, p.accent);
  EXPECT_EQ(idle[0].corner_radius, gui::CornerRadius::same(pill_radius(r.rect.height())));
  auto hovered = s.frame(build, {gui::PointerMovedEvent{r.rect.center()}});
  EXPECT_EQ(rects(hovered)[0].fill, p.accent_hover);
  EXPECT_EQ(hovered.platform_output.cursor_icon, gui::CursorIcon::PointingHand);
  s.frame(build, {gui::PointerButtonEvent{r.rect.center(), gui::PointerButton::Primary, true, {}}});
  EXPECT_FALSE(r.clicked);
  s.frame(build, {gui::PointerButtonEvent{r.rect.center(), gui::PointerButton::Primary, false, {}}});
  EXPECT_TRUE(r.clicked) << "a click is reported on release";
  s.frame(build, {gui::PointerGoneEvent{}});
  s.ctx.request_focus(r.id);
  s.frame(build, {Screen::key(gui::Key::Enter)});
  EXPECT_TRUE(r.clicked) << "Enter on the focused button";
  auto region = current_glass_region(s.ctx, r.id);
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->tint, p.accent);
  EXPECT_FLOAT_EQ(region->corner_radius, r.rect.height() / 2);
}

TEST_F(Buttons, OutlinedPrimaryButtonInADisabledUiNeverLightsUp) {
  gui::Response r, danger, text;
  auto build = [&](gui::Ui& ui) {
    ui.disable();
    r = primary_button(ui, p, "Continue", false);
    danger = danger_button(ui, p, "Delete");
    text = text_button(ui, p, std::nullopt, "More", false);
  };
  auto idle = rects(s.frame(build));
  auto out = s.frame(build, {gui::PointerMovedEvent{r.rect.center()}});
  ASSERT_FALSE(rects(out).empty());
  // A disabled Ui paints at half opacity; hovering must not change the colour underneath.
  EXPECT_EQ(rects(out)[0].stroke.color, idle[0].stroke.color);
  EXPECT_EQ(idle[0].stroke.color, p.dim.gamma_multiply(0.5f));
  EXPECT_EQ(out.platform_output.cursor_icon, gui::CursorIcon::Default);
  for (const gui::Response* other : {&danger, &text}) {
    auto o = s.frame(build, {gui::PointerMovedEvent{other->rect.center()}});
    EXPECT_EQ(o.platform_output.cursor_icon, gui::CursorIcon::PointingHand);
  }
  s.frame(build, {gui::PointerMovedEvent{danger.rect.center()}});
  s.click(build, danger.rect.center());
  EXPECT_FALSE(danger.clicked) << "disabled";
}

TEST_F(Buttons, DangerAndSelectedTextButtonFills) {
  gui::Response d, t;
  auto build = [&](gui::Ui& ui) {
    d = danger_button(ui, p, "Delete");
    t = text_button(ui, p, Icon::Tag, "Work", true);
  };
  s.frame(build);
  auto out = rects(s.frame(build, {gui::PointerMovedEvent{d.rect.center()}}));
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0].fill, scaled(p.danger, 0.85f));
  EXPECT_EQ(out[1].fill, scaled(p.accent, 0.18f));
}

TEST_F(Buttons, IconButtonsTintShrinkAndDescribeThemselves) {
  gui::Response icon, round;
  const gui::Color32 tint{1, 2, 3, 255}, hover{4, 5, 6, 255};
  auto build = [&](gui::Ui& ui) {
    icon = icon_button(ui, Icon::Search, 18, tint, hover, "Search");
    round = round_icon_button(ui, Icon::Send, 44, p.accent, p.accent_hover, p.on_accent, "Send");
  };
  auto image_of = [](const gui::FullOutput& out) {
    for (const auto& c : out.shapes)
      if (const auto* r = std::get_if<gui::RectShape>(&c.shape.v); r && r->texture) return *r;
    return gui::RectShape{};
  };
  s.ctx.set_accessibility_enabled(true);
  auto first = s.frame(build);
  EXPECT_EQ(icon.rect.size(), (gui::Vec2{30, 30}));
  EXPECT_EQ(round.rect.size(), (gui::Vec2{44, 44}));
  EXPECT_EQ(image_of(first).fill, tint);
  ASSERT_TRUE(first.platform_output.accessibility_tree.has_value());
  const auto& nodes = first.platform_output.accessibility_tree->nodes;
  ASSERT_TRUE(nodes.contains(icon.id));
  EXPECT_EQ(nodes.at(icon.id).role, gui::a11y::Role::Button);
  EXPECT_EQ(nodes.at(icon.id).label, "Search");
  EXPECT_EQ(nodes.at(round.id).label, "Send");
  s.ctx.request_focus(icon.id);
  EXPECT_EQ(image_of(s.frame(build)).fill, hover) << "focused, not hovered";
  s.ctx.clear_focus();
  s.frame(build, {gui::PointerMovedEvent{icon.rect.center()},
                  gui::PointerButtonEvent{icon.rect.center(), gui::PointerButton::Primary, true, {}}});
  auto pressed = s.frame(build);
  EXPECT_FLOAT_EQ(image_of(pressed).rect.width(), 18 * 0.92f);
  EXPECT_EQ(image_of(pressed).fill, hover);
  auto region = current_glass_region(s.ctx, round.id);
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->tint, p.accent);
  EXPECT_FALSE(glass_region(s.ctx, icon.id).has_value()) << "the square icon button records no shape";
}

TEST_F(Buttons, TheAccessibilityTreeCarriesTheSelectedState) {
  gui::Response t;
  s.ctx.set_accessibility_enabled(true);
  auto out = s.frame([&](gui::Ui& ui) { t = text_button(ui, p, std::nullopt, "Unread", true); });
  ASSERT_TRUE(out.platform_output.accessibility_tree.has_value());
  const auto& node = out.platform_output.accessibility_tree->nodes.at(t.id);
  EXPECT_EQ(node.selected, gui::a11y::Selected::Yes);
  EXPECT_EQ(node.label, "Unread");
}

TEST_F(Buttons, RightToLeftLabelsArePaintedInVisualOrder) {
  auto& fonts = *s.ctx.fonts();
  const gui::FontId font{13, gui::FontFamily::named("inter-medium")};
  auto latin = label_galley(fonts, "Plain text", font, gui::Color32::white());
  EXPECT_EQ(latin, fonts.layout_no_wrap("Plain text", font, gui::Color32::white())) << "left as laid out";
  const std::string mixed = "ab \xD7\xA9\xD7\x9C";  // "ab " then two Hebrew letters
  auto plain = fonts.layout_no_wrap(mixed, font, gui::Color32::white());
  auto shown = label_galley(fonts, mixed, font, gui::Color32::white());
  ASSERT_EQ(shown->rows.size(), 1u);
  const auto& before = plain->rows[0].row->glyphs;
  const auto& after = shown->rows[0].row->glyphs;
  ASSERT_EQ(after.size(), 5u);
  EXPECT_FLOAT_EQ(after[0].pos.x, before[0].pos.x) << "the Latin run stays first";
  EXPECT_GT(after[3].pos.x, after[4].pos.x) << "the Hebrew letters swap places";
  EXPECT_EQ(plain->rows[0].row->glyphs[3].pos.x, before[3].pos.x) << "the cached layout is untouched";
}

TEST_F(Buttons, FocusRevealScrollsOnlyACutOffControlWhileNavigatingByKeyboard) {
  gui::Response r;
  gui::Rect clip{{0, 0}, {480, 360}};
  auto build = [&](gui::Ui& ui) {
    update_keyboard_navigation(ui.ctx());
    ui.set_clip_rect(clip);
    r = primary_button(ui, p, "Deep", true);
  };
  auto target = [&] { return s.ctx.get_temp<gui::ScrollTarget>(gui::scroll_target_id()); };
  s.frame(build);
  s.ctx.request_focus(r.id);
  s.frame(build);
  clip = {{0, 0}, {480, r.rect.max.y - 1}};
  s.frame(build);
  EXPECT_FALSE(target().has_value()) << "focus by pointer or request: no scroll while the flag is off";
  s.frame(build, {Screen::key(gui::Key::Tab)});
  s.ctx.request_focus(r.id);
  s.frame(build);
  ASSERT_TRUE(target().has_value()) << "cut off by one point";
  EXPECT_EQ(target()->rect, r.rect.expand(4));
  EXPECT_FALSE(target()->animate);
  s.ctx.remove_temp<gui::ScrollTarget>(gui::scroll_target_id());
  clip = {{0, 0}, {480, 360}};
  s.frame(build);
  EXPECT_FALSE(target().has_value()) << "fully visible";
}

}  // namespace
}  // namespace velmora::ui
