#include "velmora/ui/buttons.h"

#include "internal/bidi.h"
#include "platform/gui/layout/containers.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/focus.h"
#include "velmora/ui/glass_region.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

gui::FontId font_of(const char* family) { return {13.0f, gui::FontFamily::named(family)}; }

// Allocation, focus reveal, focus-ring shape and the screen reader's view, the same for every button.
gui::Response allocate_button(gui::Ui& ui, gui::Vec2 size, std::optional<std::pair<float, gui::Color32>> shape,
                              std::string_view label, std::optional<bool> selected = std::nullopt) {
  auto [rect, response] = ui.allocate_exact_size(size, gui::Sense::click_only());
  reveal_if_focused(response);
  if (shape) register_glass_region(ui, response.id, rect, shape->first, shape->second);
  const bool enabled = ui.is_enabled();
  response.widget_info([&] {
    if (selected)
      return gui::a11y::WidgetInfo::selected_labeled(gui::a11y::Role::Button, enabled, *selected, std::string(label));
    return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Button, enabled, std::string(label));
  });
  return response;
}

void pointing_hand_on_hover(gui::Ui& ui, const gui::Response& r) {
  if (r.hovered) ui.ctx().set_cursor_icon(gui::CursorIcon::PointingHand);
}

void paint_centred(gui::Ui& ui, gui::Rect rect, const std::shared_ptr<const gui::Galley>& galley, gui::Color32 c) {
  if (galley->is_empty()) return;
  ui.painter().galley(rect.center() - galley->size() / 2.0f, galley, c);
}

gui::CornerRadius pill(gui::Rect rect) { return gui::CornerRadius::same(pill_radius(rect.height())); }

}  // namespace

std::shared_ptr<const gui::Galley> label_galley(gui::Fonts& fonts, std::string_view text, const gui::FontId& font,
                                                gui::Color32 colour) {
  auto galley = fonts.layout_no_wrap(std::string(text), font, colour);
  if (!ui_internal::has_rtl_characters(text)) return galley;
  // Laid-out texts are shared by the cache: reorder a private copy.
  auto copy = std::make_shared<gui::Galley>(*galley);
  ui_internal::bidi_reorder(*copy);
  return copy;
}

gui::Response primary_button(gui::Ui& ui, const Palette& p, std::string_view label, bool filled) {
  const gui::Color32 label_colour = filled ? p.on_accent : p.text;
  auto galley = label_galley(*ui.ctx().fonts(), label, font_of("inter-semibold"), label_colour);
  const gui::Vec2 size = galley->size() + gui::Vec2{36, 16};
  gui::Response r =
      allocate_button(ui, size, std::pair{size.y / 2.0f, filled ? p.accent : gui::Color32::transparent()}, label);
  const bool lit = r.hovered && ui.is_enabled();
  if (ui.is_rect_visible(r.rect)) {
    if (filled) {
      ui.painter().rect_filled(r.rect, pill(r.rect), lit ? p.accent_hover : p.accent);
    } else {
      ui.painter().rect_stroke(r.rect, pill(r.rect), {1.0f, lit ? p.text : p.dim}, gui::StrokeKind::Inside);
    }
    paint_centred(ui, r.rect, galley, label_colour);
  }
  if (lit) ui.ctx().set_cursor_icon(gui::CursorIcon::PointingHand);
  return r;
}

gui::Response danger_button(gui::Ui& ui, const Palette& p, std::string_view label) {
  // Never reordered: the label is drawn exactly as laid out.
  auto galley = ui.ctx().fonts()->layout_no_wrap(std::string(label), font_of("inter-semibold"), gui::Color32::white());
  const gui::Vec2 size = galley->size() + gui::Vec2{36, 16};
  gui::Response r = allocate_button(ui, size, std::pair{size.y / 2.0f, gui::Color32::transparent()}, label);
  if (ui.is_rect_visible(r.rect)) {
    ui.painter().rect_filled(r.rect, pill(r.rect), r.hovered ? scaled(p.danger, 0.85f) : p.danger);
    paint_centred(ui, r.rect, galley, gui::Color32::white());
  }
  pointing_hand_on_hover(ui, r);
  return r;
}

float button_width(gui::Ui& ui, std::string_view label, bool has_icon) {
  auto galley = ui.ctx().fonts()->layout_no_wrap(std::string(label), font_of("inter-medium"), gui::Color32::white());
  return galley->size().x + 24.0f + (has_icon ? 21.0f : 0.0f);
}

gui::Response text_button(gui::Ui& ui, const Palette& p, std::optional<theme::Icon> icon, std::string_view label,
                          bool selected) {
  const gui::Color32 label_colour = selected ? p.accent : p.text;
  auto galley = label_galley(*ui.ctx().fonts(), label, font_of("inter-medium"), label_colour);
  const gui::Vec2 size = galley->size() + gui::Vec2{24.0f + (icon ? 21.0f : 0.0f), 14.0f};
  gui::Response r = allocate_button(ui, size, std::pair{size.y / 2.0f, gui::Color32::transparent()}, label, selected);
  if (ui.is_rect_visible(r.rect)) {
    const gui::Color32 fill = selected ? scaled(p.accent, 0.18f) : r.hovered ? p.surface_hover : p.surface;
    ui.painter().rect_filled(r.rect, pill(r.rect), fill);
    float x = r.rect.min.x + 12.0f;
    const float cy = r.rect.center().y;
    if (icon) {
      paint_icon(ui, *icon, gui::Rect::from_center_size({x + 7.5f, cy}, {15, 15}), 15.0f, label_colour);
      x += 21.0f;
    }
    if (!galley->is_empty()) ui.painter().galley({x, cy - galley->size().y / 2.0f}, galley, label_colour);
  }
  pointing_hand_on_hover(ui, r);
  return r;
}

gui::Response icon_button(gui::Ui& ui, theme::Icon icon, float size, gui::Color32 tint, gui::Color32 hover_tint,
                          std::string_view label) {
  gui::Response r = allocate_button(ui, gui::Vec2::splat(size + 12.0f), std::nullopt, label);
  if (ui.is_rect_visible(r.rect)) {
    const bool window_focused = ui.ctx().input_mut([](gui::InputState& i) { return i.focused(); });
    const bool lit = r.hovered || (window_focused && r.has_focus);
    const float side = r.is_pointer_button_down_on ? size * 0.92f : size;
    paint_icon(ui, icon, r.rect, side, lit ? hover_tint : tint);
  }
  pointing_hand_on_hover(ui, r);
  if (!label.empty()) gui::on_hover_text(r, std::string(label));
  return r;
}

gui::Response round_icon_button(gui::Ui& ui, theme::Icon icon, float diameter, gui::Color32 fill,
                                gui::Color32 hover_fill, gui::Color32 icon_tint, std::string_view label) {
  gui::Response r = allocate_button(ui, gui::Vec2::splat(diameter), std::pair{diameter / 2.0f, fill}, label);
  if (ui.is_rect_visible(r.rect)) {
    const float radius = diameter / 2.0f * (r.hovered ? 1.05f : 1.0f);
    ui.painter().circle_filled(r.rect.center(), radius, r.hovered ? hover_fill : fill);
    paint_icon(ui, icon, r.rect, diameter * 0.46f, icon_tint);
  }
  pointing_hand_on_hover(ui, r);
  if (!label.empty()) gui::on_hover_text(r, std::string(label));
  return r;
}

}  // namespace velmora::ui
