#include "velmora/ui/conversation/menu_rows.h"

#include <algorithm>

#include "platform/gui/layout/containers.h"
#include "velmora/ui/buttons.h"

namespace velmora::ui::conversation {

namespace gui = platform::gui;

namespace {
constexpr float kRowHeight = 28;
constexpr float kLabelLeft = 36;
constexpr float kRightPadding = 12;
gui::FontId row_font() { return gui::FontId::proportional(13.5f); }
}  // namespace

gui::Response menu_item(gui::Ui& ui, const tandrel::theme::Palette& p, std::optional<theme::Icon> icon,
                        std::string_view label, std::string_view accessible, bool enabled, bool focusable) {
  const float width = std::max(ui.available_width(), 0.0f);
  gui::Sense sense = enabled ? gui::Sense::click_only() : gui::Sense::hover();
  sense.focusable = focusable;
  auto [rect, r] = ui.allocate_exact_size({width, kRowHeight}, sense);
  if (!enabled) r.clicked = false;
  const bool lit = enabled && (r.hovered || r.has_focus);
  if (ui.is_rect_visible(rect)) {
    if (lit) ui.painter().rect_filled(rect, gui::CornerRadius::same(6), p.surface_hover);
    const gui::Color32 text = enabled ? p.text : p.dim;
    if (icon) {
      paint_icon(ui, *icon, gui::Rect::from_min_size({rect.min.x + 10, rect.center().y - 8}, {16, 16}), 16,
                 enabled ? p.secondary : p.dim);
    }
    auto galley = label_galley(*ui.ctx().fonts(), label, row_font(), text);
    ui.painter().galley({rect.min.x + kLabelLeft, rect.center().y - galley->size().y / 2}, galley, text);
  }
  if (lit && r.hovered) ui.ctx().set_cursor_icon(gui::CursorIcon::PointingHand);
  r.widget_info(
      [&] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::MenuItem, enabled, std::string(accessible)); });
  if (r.clicked) close_enclosing_menu(ui);
  return r;
}

void pointing_hand_on_hover(gui::Ui& ui, const gui::Response& r) {
  if (r.hovered) ui.ctx().set_cursor_icon(gui::CursorIcon::PointingHand);
}

bool menu_item_clicked(gui::Ui& ui, const tandrel::theme::Palette& p, std::optional<theme::Icon> icon,
                       std::string_view label, bool enabled) {
  return menu_item(ui, p, icon, label, label, enabled, true).clicked;
}

bool tracked_menu_row(std::optional<gui::Id>& first, gui::Ui& ui, const tandrel::theme::Palette& p, theme::Icon icon,
                      std::string_view label) {
  const auto r = menu_item(ui, p, icon, label, label, true, true);
  if (!first) first = r.id;
  return r.clicked;
}

void menu_separator(gui::Ui& ui, const tandrel::theme::Palette& p) {
  const float width = std::max(ui.available_width(), 0.0f);
  auto [rect, r] = ui.allocate_exact_size({width, 9}, gui::Sense::hover());
  (void)r;
  if (!ui.is_rect_visible(rect)) return;
  const float y = rect.center().y;
  ui.painter().line_segment({rect.min.x + 6, y}, {rect.max.x - 6, y}, {1, p.outline});
}

float max_label_width(gui::Ui& ui, std::span<const std::string> labels, bool icons) {
  float widest = 0;
  for (const auto& l : labels)
    widest = std::max(widest, label_galley(*ui.ctx().fonts(), l, row_font(), gui::Color32::white())->size().x);
  return widest + (icons ? kLabelLeft : 10.0f) + kRightPadding;
}

}  // namespace velmora::ui::conversation
