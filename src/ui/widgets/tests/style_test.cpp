#include "velmora/ui/style.h"

#include <gtest/gtest.h>

#include "palettes.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

TEST(PaletteStyle, ALightPaletteGetsTheStockLightLookRecoloured) {
  const auto p = testing::light_palette();
  const gui::Style s = palette_style_over(gui::Style::dark(), p, {});
  EXPECT_FALSE(s.visuals.dark_mode);
  EXPECT_EQ(s.visuals.warn_fg_color, gui::Visuals::light().warn_fg_color) << "untouched values are the light look's";
  EXPECT_EQ(s.visuals.override_text_color, p.text);
  EXPECT_EQ(s.visuals.weak_text_color, p.secondary);
  EXPECT_EQ(s.visuals.hyperlink_color, p.link);
  EXPECT_EQ(s.visuals.extreme_bg_color, p.surface);
  EXPECT_EQ(s.visuals.window_fill, p.overlay);
  EXPECT_EQ(s.visuals.window_shadow, (gui::Shadow{0, 12, 40, 0, p.shadow}));
  EXPECT_EQ(s.visuals.popup_shadow, (gui::Shadow{0, 6, 20, 0, p.shadow}));
  EXPECT_EQ(s.visuals.window_corner_radius, gui::CornerRadius::same(10));
  EXPECT_EQ(s.visuals.menu_corner_radius, gui::CornerRadius::same(8));
}

TEST(PaletteStyle, WidgetStatesTextSizesAndSpacing) {
  const auto p = testing::dark_palette();
  const gui::Style s = palette_style_over(gui::Style::light(), p, {});
  const auto& w = s.visuals.widgets;
  struct Row {
    const char* state;
    const gui::WidgetVisuals& look;
    gui::Color32 bg;
    gui::Stroke stroke;
  };
  const Row rows[] = {{"non-interactive", w.noninteractive, p.panel, {1, p.outline}},
                      {"inactive", w.inactive, p.surface, {}},
                      {"hovered", w.hovered, p.surface_hover, {}},
                      {"pressed", w.active, p.surface_active, {}},
                      {"open", w.open, p.surface_hover, {}}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.look.bg_fill, r.bg) << r.state;
    EXPECT_EQ(r.look.bg_stroke, r.stroke) << r.state;
    EXPECT_EQ(r.look.corner_radius, gui::CornerRadius::same(6)) << r.state;
    EXPECT_EQ(r.look.fg_stroke, (gui::Stroke{1, p.text})) << r.state;
    EXPECT_EQ(r.look.expansion, 0) << r.state;
  }
  EXPECT_EQ(w.inactive.weak_bg_fill, p.surface);
  EXPECT_EQ(s.text_styles.at(gui::TextStyle::Small), gui::FontId::proportional(11.5f));
  EXPECT_EQ(s.text_styles.at(gui::TextStyle::Heading), gui::FontId::proportional(22));
  EXPECT_EQ(s.text_styles.at(gui::TextStyle::Monospace), gui::FontId::monospace(13));
  EXPECT_EQ(s.spacing.item_spacing, (gui::Vec2{8, 6}));
  EXPECT_EQ(s.spacing.button_padding, (gui::Vec2{12, 6}));
  EXPECT_EQ(s.spacing.interact_size, (gui::Vec2{40, 28}));
  EXPECT_EQ(s.spacing.window_margin, gui::Margin::same(16));
  EXPECT_EQ(s.spacing.scroll.bar_width, 8);
  EXPECT_EQ(s.spacing.scroll.handle_min_length, 28);
  EXPECT_FALSE(s.interaction.selectable_labels);
}

TEST(PaletteStyle, SelectionIsAThirdOfTheAccentAndApplyingTwiceIsStable) {
  auto p = testing::dark_palette();
  p.accent = {0, 168, 132, 255};
  testing::Screen screen;
  apply_palette_style(screen.ctx, p);
  const gui::Style once = screen.ctx.style();
  EXPECT_EQ(once.visuals.selection.bg_fill, (gui::Color32{0, 59, 46, 89}));
  EXPECT_EQ(once.visuals.selection.stroke, (gui::Stroke{1, p.accent}));
  apply_palette_style(screen.ctx, p);
  const gui::Style twice = screen.ctx.style();
  EXPECT_EQ(twice.visuals.selection.bg_fill, once.visuals.selection.bg_fill);
  EXPECT_EQ(twice.visuals.widgets.hovered.bg_fill, once.visuals.widgets.hovered.bg_fill);
  EXPECT_EQ(twice.text_styles, once.text_styles);
  EXPECT_EQ(twice.visuals.text_rendering, once.visuals.text_rendering);
}

}  // namespace
}  // namespace velmora::ui
