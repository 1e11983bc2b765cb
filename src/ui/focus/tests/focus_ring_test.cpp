#include <gtest/gtest.h>

#include "platform/gui/widgets/widgets.h"
#include "tandrel/theme/palette.h"
#include "velmora/ui/focus.h"
#include "velmora/ui/glass_region.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;
using testing::Screen;

const tandrel::theme::Palette kPalette = tandrel::theme::base_palette(tandrel::theme::PaletteBase::Dark);

// Outlines in a ring colour (the toolkit's own button frame is drawn in other colours).
std::vector<gui::RectShape> rings(const gui::FullOutput& out) {
  std::vector<gui::RectShape> found;
  for (const gui::ClippedShape& c : out.shapes) {
    const auto* r = std::get_if<gui::RectShape>(&c.shape.v);
    if (r && r->fill.is_transparent() && r->stroke.width == 1.0f &&
        (r->stroke.color == kPalette.accent || r->stroke.color == kPalette.on_accent))
      found.push_back(*r);
  }
  return found;
}

struct RingWindow {
  tandrel::theme::Palette palette = kPalette;
  std::optional<gui::Color32> region_tint;  // none: no region registered
  bool stamp = false;
  gui::Response b;
  void build(gui::Ui& ui) {
    update_keyboard_navigation(ui.ctx());
    b = gui::button(ui, "Send");
    if (region_tint) register_glass_region(ui, b.id, b.rect, 13.4f, *region_tint);
    if (stamp) stamp_frame(ui.ctx(), b.id);
    paint_focus_ring(palette, ui);
  }
  std::function<void(gui::Ui&)> fn() {
    return [this](gui::Ui& ui) { build(ui); };
  }
};

TEST(FocusRing, AFilledAccentControlGetsAnOnAccentRingOthersAnAccentRing) {
  struct Case {
    const char* what;
    bool accent_fill;
  };
  for (Case c : {Case{"accent fill", true}, Case{"no fill", false}}) {
    Screen s;
    RingWindow w;
    w.region_tint = c.accent_fill ? w.palette.accent : gui::Color32::transparent();
    s.frame(w.fn());
    s.ctx.request_focus(w.b.id);
    auto out = s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
    // The toolkit's own Tab moved focus on; bring it back and look again with the flag on.
    s.ctx.request_focus(w.b.id);
    out = s.frame(w.fn());
    auto found = rings(out);
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_EQ(found[0].stroke.color, c.accent_fill ? w.palette.on_accent : w.palette.accent) << c.what;
    EXPECT_EQ(found[0].rect, w.b.rect) << c.what;
    EXPECT_EQ(found[0].corner_radius, gui::CornerRadius::same(13)) << c.what;
    auto kept = last_focus_ring(s.ctx);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->rect, w.b.rect);
  }
}

TEST(FocusRing, WithoutARegionTheLaidOutRectGetsRadiusFourUnlessStamped) {
  Screen s;
  RingWindow w;
  s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
  s.ctx.request_focus(w.b.id);
  auto found = rings(s.frame(w.fn()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].corner_radius, gui::CornerRadius::same(4));
  EXPECT_EQ(found[0].stroke.color, w.palette.accent);
  w.stamp = true;
  s.frame(w.fn());
  EXPECT_TRUE(rings(s.frame(w.fn())).empty()) << "a stamped control draws its own focus";
}

TEST(FocusRing, AClickTurnsTheRingOffUntilTheNextNavigationKey) {
  Screen s;
  RingWindow w;
  w.region_tint = gui::Color32::transparent();
  s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
  s.ctx.request_focus(w.b.id);
  EXPECT_EQ(rings(s.frame(w.fn())).size(), 1u);
  s.click(w.fn(), w.b.rect.center());
  s.ctx.request_focus(w.b.id);
  EXPECT_TRUE(rings(s.frame(w.fn())).empty());
  s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
  s.ctx.request_focus(w.b.id);
  EXPECT_EQ(rings(s.frame(w.fn())).size(), 1u) << "back with the next navigation key";
}

TEST(FocusRing, NothingWithoutFocusOrForAWidgetNotLaidOut) {
  Screen s;
  RingWindow w;
  s.frame(w.fn(), {Screen::key(gui::Key::Tab)});
  s.ctx.clear_focus();
  EXPECT_TRUE(rings(s.frame(w.fn())).empty());
  s.ctx.request_focus(gui::Id::make("elsewhere"));
  EXPECT_TRUE(rings(s.frame(w.fn())).empty());
}

TEST(OverlayFocus, TheFirstEnabledCandidateTakesFocusAndAnEmptyOverlayRerunsThePass) {
  Screen s;
  bool overlay = false;
  gui::Response close, ok;
  std::uint64_t passes = 0;
  auto build = [&](gui::Ui& ui) {
    ++passes;
    if (overlay) {
      close = gui::button(ui, "Close");
      note_overlay_control(close, 7, false);
      ok = gui::button(ui, "OK");
      note_overlay_control(ok, 7, true);
      note_overlay_control(gui::button(ui, "Elsewhere"), 8, true);
    }
    focus_keyboard_opened_overlay(ui);
  };
  s.frame(build);
  open_keyboard_overlay(s.ctx, 7);
  passes = 0;
  s.frame(build);
  EXPECT_EQ(passes, 2u) << "no candidate yet: the pass is run again";
  EXPECT_FALSE(s.ctx.focused().has_value());
  overlay = true;
  s.frame(build);
  EXPECT_TRUE(s.ctx.has_focus(ok.id));
  s.ctx.clear_focus();
  s.frame(build);
  EXPECT_TRUE(s.ctx.has_focus(ok.id)) << "done, but nothing focused: acts again";
  close_keyboard_overlay(s.ctx);
  s.ctx.clear_focus();
  s.frame(build);
  EXPECT_FALSE(s.ctx.focused().has_value());
}

TEST(OverlayFocus, APendingWidgetIsFocusedOnceLaidOut) {
  Screen s;
  gui::Response b;
  auto build = [&](gui::Ui& ui) {
    b = gui::button(ui, "b");
    focus_keyboard_opened_overlay(ui);
  };
  s.frame(build);
  set_pending_focus(s.ctx, gui::Id::make("not drawn"));
  s.frame(build);
  EXPECT_FALSE(s.ctx.focused().has_value()) << "dropped";
  set_pending_focus(s.ctx, b.id);
  s.frame(build);
  EXPECT_TRUE(s.ctx.has_focus(b.id));
}

}  // namespace
}  // namespace velmora::ui
