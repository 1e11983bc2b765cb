#include "platform/gui/context/style.h"

namespace platform::gui {
namespace {

Color32 gray(uint8_t v) { return Color32::from_gray(v); }
Color32 rgb(uint8_t r, uint8_t g, uint8_t b) { return Color32::from_rgb(r, g, b); }

WidgetVisuals look(Color32 bg, Stroke bg_stroke, Stroke fg, float expansion = 0) {
  WidgetVisuals w;
  w.bg_fill = w.weak_bg_fill = bg;
  w.bg_stroke = bg_stroke;
  w.fg_stroke = fg;
  w.expansion = expansion;
  return w;
}

}  // namespace

Visuals Visuals::dark() {
  Visuals v;
  v.dark_mode = true;
  v.widgets.noninteractive = look(gray(27), {1, gray(60)}, {1, gray(140)});
  v.widgets.inactive = look(gray(60), {}, {1, gray(180)});
  v.widgets.hovered = look(gray(70), {1, gray(150)}, {1.5f, gray(240)}, 1);
  v.widgets.active = look(gray(55), {1, Color32::white()}, {2, Color32::white()}, 1);
  v.widgets.open = look(gray(45), {1, gray(60)}, {1, gray(210)});
  v.weak_text_color = gray(110);
  v.selection = {rgb(0, 92, 128), {1, rgb(192, 222, 255)}};
  v.hyperlink_color = rgb(90, 170, 255);
  v.faint_bg_color = gray(32);
  v.extreme_bg_color = gray(10);
  v.code_bg_color = gray(64);
  v.warn_fg_color = rgb(255, 143, 0);
  v.error_fg_color = rgb(255, 0, 0);
  v.window_shadow = {10, 20, 15, 0, Color32::from_rgba_premultiplied(0, 0, 0, 96)};
  v.window_fill = gray(27);
  v.window_stroke = {1, gray(60)};
  v.popup_shadow = {6, 10, 8, 0, Color32::from_rgba_premultiplied(0, 0, 0, 96)};
  v.panel_fill = gray(27);
  v.text_cursor.stroke = {2, rgb(192, 222, 255)};
  return v;
}

Visuals Visuals::light() {
  Visuals v;
  v.dark_mode = false;
  v.widgets.noninteractive = look(gray(248), {1, gray(190)}, {1, gray(80)});
  v.widgets.inactive = look(gray(230), {}, {1, gray(60)});
  v.widgets.hovered = look(gray(220), {1, gray(105)}, {1.5f, Color32::black()}, 1);
  v.widgets.active = look(gray(165), {1, Color32::black()}, {2, Color32::black()}, 1);
  v.widgets.open = look(gray(220), {1, gray(160)}, {1, Color32::black()});
  v.weak_text_color = gray(140);
  v.selection = {rgb(144, 209, 255), {1, rgb(0, 83, 125)}};
  v.hyperlink_color = rgb(0, 155, 255);
  v.faint_bg_color = gray(242);
  v.extreme_bg_color = gray(255);
  v.code_bg_color = gray(230);
  v.warn_fg_color = rgb(255, 100, 0);
  v.error_fg_color = rgb(255, 0, 0);
  v.window_shadow = {10, 20, 15, 0, Color32::from_rgba_premultiplied(0, 0, 0, 25)};
  v.window_fill = gray(248);
  v.window_stroke = {1, gray(190)};
  v.popup_shadow = {6, 10, 8, 0, Color32::from_rgba_premultiplied(0, 0, 0, 25)};
  v.panel_fill = gray(248);
  v.text_cursor.stroke = {2, rgb(0, 83, 125)};
  return v;
}

Color32 Visuals::gray_out(Color32 c) const {
  // Disabled widgets: halfway to the background.
  return lerp_linear(c, widgets.noninteractive.weak_bg_fill, 0.5f);
}

std::map<TextStyle, FontId> Style::default_text_styles() {
  return {{TextStyle::Small, FontId::proportional(9)},
          {TextStyle::Body, FontId::proportional(12.5f)},
          {TextStyle::Button, FontId::proportional(12.5f)},
          {TextStyle::Heading, FontId::proportional(18)},
          {TextStyle::Monospace, FontId::monospace(12)}};
}

Style Style::dark() { return Style{}; }

Style Style::light() {
  Style s;
  s.visuals = Visuals::light();
  return s;
}

FontId Style::font(TextStyle t) const {
  auto it = text_styles.find(t);
  if (it != text_styles.end()) return it->second;
  return FontId::proportional(12.5f);
}

}  // namespace platform::gui
