// Layout help for the composer's rows. The toolkit numbers a Ui's unsalted children and its widgets from the
// same counter base, so a child opened after widgets can take a widget's id and, with it, its clicks; the
// composer opens its trailing regions under a salt of their own.
#pragma once

#include <string_view>
#include <utility>

#include "platform/gui/layout/ui.h"

namespace velmora::ui::conversation_internal {

// The rest of `ui`'s row (or column) in `layout`, under `salt`; the space it used is allocated after it.
template <class F>
void region(platform::gui::Ui& ui, platform::gui::Layout layout, std::string_view salt, F&& add) {
  const platform::gui::Rect rest = ui.available_rect_before_wrap();
  platform::gui::Ui child = ui.child_ui(rest, layout, ui.id().with(salt));
  std::forward<F>(add)(child);
  ui.allocate_rect(child.min_rect(), platform::gui::Sense::hover());
}

// The proportional face at `size` points, as the composer's texts use it.
inline platform::gui::FontId regular(float size) { return platform::gui::FontId::proportional(size); }

}  // namespace velmora::ui::conversation_internal
