// The rows menus of the conversation are made of: a 28-point row with a 16-point icon 10 points in and a
// 13.5-point label 36 points in (a chosen row closes its menu), the 9-point separator, and the width the
// widest of a set of labels needs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"
#include "velmora/ui/icons.h"

namespace velmora::ui::conversation {

// The row; a disabled row reports no click. `accessible` is what the screen reader announces.
platform::gui::Response menu_item(platform::gui::Ui& ui, const tandrel::theme::Palette& palette,
                                  std::optional<theme::Icon> icon, std::string_view label, std::string_view accessible,
                                  bool enabled, bool focusable);
// The short form: the label is the accessible label; true on a click.
bool menu_item_clicked(platform::gui::Ui& ui, const tandrel::theme::Palette& palette, std::optional<theme::Icon> icon,
                       std::string_view label, bool enabled);
// An enabled, focusable row whose id goes into `first` while that is still empty.
bool tracked_menu_row(std::optional<platform::gui::Id>& first, platform::gui::Ui& ui,
                      const tandrel::theme::Palette& palette, theme::Icon icon, std::string_view label);
// The pointing hand while the widget is hovered.
void pointing_hand_on_hover(platform::gui::Ui& ui, const platform::gui::Response& r);
void menu_separator(platform::gui::Ui& ui, const tandrel::theme::Palette& palette);
// The width the widest label needs at 13.5 points, with the icon column when `icons`.
[[nodiscard]] float max_label_width(platform::gui::Ui& ui, std::span<const std::string> labels, bool icons);

}  // namespace velmora::ui::conversation
