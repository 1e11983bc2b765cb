#include "velmora/ui/style.h"

#include <cmath>

#include "velmora/ui/fonts.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

std::uint8_t times(std::uint8_t v, float f) { return static_cast<std::uint8_t>(std::round(float(v) * f)); }

void set_look(gui::WidgetVisuals& w, gui::Color32 bg, std::optional<gui::Color32> weak, gui::Stroke bg_stroke,
              gui::Color32 text) {
  w.bg_fill = bg;
  if (weak) w.weak_bg_fill = *weak;
  w.bg_stroke = bg_stroke;
  w.corner_radius = gui::CornerRadius::same(6);
  w.fg_stroke = {1.0f, text};
  w.expansion = 0;
}

}  // namespace

gui::Style palette_style_over(gui::Style s, const tandrel::theme::Palette& p, gui::TextRenderOptions text_rendering) {
  gui::Visuals& v = s.visuals;
  v = p.dark ? gui::Visuals::dark() : gui::Visuals::light();
  v.dark_mode = p.dark;
  v.text_rendering = text_rendering;

  v.override_text_color = p.text;
  v.weak_text_color = p.secondary;
  v.hyperlink_color = p.link;
  v.selection.bg_fill = {times(p.accent.r, 0.35f), times(p.accent.g, 0.35f), times(p.accent.b, 0.35f),
                         times(p.accent.a, 0.35f)};
  v.selection.stroke = {1.0f, p.accent};
  v.faint_bg_color = v.extreme_bg_color = v.code_bg_color = p.surface;
  v.window_fill = p.overlay;
  v.window_stroke = {1.0f, p.outline};
  v.window_corner_radius = gui::CornerRadius::same(10);
  v.window_shadow = {0, 12, 40, 0, p.shadow};
  v.menu_corner_radius = gui::CornerRadius::same(8);
  v.popup_shadow = {0, 6, 20, 0, p.shadow};
  v.panel_fill = p.panel;
  v.text_cursor.stroke = {2.0f, p.accent};

  set_look(v.widgets.noninteractive, p.panel, std::nullopt, {1.0f, p.outline}, p.text);
  set_look(v.widgets.inactive, p.surface, p.surface, {}, p.text);
  set_look(v.widgets.hovered, p.surface_hover, p.surface_hover, {}, p.text);
  set_look(v.widgets.active, p.surface_active, p.surface_active, {}, p.text);
  set_look(v.widgets.open, p.surface_hover, p.surface_hover, {}, p.text);

  s.text_styles = {
      {gui::TextStyle::Small, gui::FontId::proportional(11.5f)},
      {gui::TextStyle::Body, gui::FontId::proportional(14.0f)},
      {gui::TextStyle::Button, gui::FontId::proportional(14.0f)},
      {gui::TextStyle::Heading, gui::FontId::proportional(22.0f)},
      {gui::TextStyle::Monospace, gui::FontId::monospace(13.0f)},
  };

  gui::Spacing& sp = s.spacing;
  sp.item_spacing = {8, 6};
  sp.button_padding = {12, 6};
  sp.interact_size = {40, 28};
  sp.window_margin = gui::Margin::same(16);
  sp.menu_margin = gui::Margin::same(6);
  sp.indent = 20;
  gui::ScrollStyle& sc = sp.scroll;
  sc.floating = true;
  sc.foreground_color = true;
  sc.bar_width = 8;
  sc.handle_min_length = 28;
  sc.bar_inner_margin = 3;
  sc.bar_outer_margin = 2;
  sc.floating_width = 6;
  sc.floating_allocated_width = 0;
  sc.dormant_background_opacity = 0;
  sc.active_background_opacity = 0;
  sc.interact_background_opacity = 0.7f;
  sc.dormant_handle_opacity = 0;
  sc.active_handle_opacity = 0.55f;
  sc.interact_handle_opacity = 0.85f;

  s.interaction.selectable_labels = false;
  s.interaction.tooltip_delay = 0.4;
  s.animation_time = 0.12;
  return s;
}

void apply_palette_style(gui::Context& ctx, const tandrel::theme::Palette& palette) {
  const gui::TextRenderOptions options =
      toolkit_render_overrides(tandrel::shell::current_font_settings()).resolve(gui::TextRenderOptions{});
  ctx.set_style(palette_style_over(ctx.style(), palette, options));
}

}  // namespace velmora::ui
