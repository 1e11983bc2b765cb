// Small conveniences of the screens: the interface face by weight, the content width, wrapped labels and
// icons in a space of their own.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "platform/gui/layout/ui.h"
#include "platform/gui/widgets/widgets.h"
#include "tandrel/fonts/fonts.h"
#include "velmora/ui/icons.h"

namespace velmora::ui {

using Weight = tandrel::fonts::FontWeight;

inline platform::gui::FontId font_of(Weight w, float size) { return tandrel::fonts::weighted_font(w, size); }

// The content rectangle's width (the screen less the safe-area insets), each edge rounded to 1/32 point.
inline float content_width(platform::gui::Context& ctx) {
  const platform::gui::Rect r = ctx.input_mut([](auto& input) { return input.content_rect(); });
  return std::round(r.max.x * 32.0f) / 32.0f - std::round(r.min.x * 32.0f) / 32.0f;
}

// A wrapping, unselectable label in the proportional family.
inline void wrapped_label(platform::gui::Ui& ui, const std::string& text, float size, platform::gui::Color32 colour) {
  platform::gui::Label(text)
      .font(platform::gui::FontId::proportional(size))
      .color(colour)
      .wrap()
      .selectable(false)
      .show(ui);
}

// A built-in icon at `size` points, tinted, in a space of its own.
inline void icon_image(platform::gui::Ui& ui, theme::Icon icon, float size, platform::gui::Color32 tint) {
  auto [rect, response] = ui.allocate_exact_size({size, size}, platform::gui::Sense::hover());
  (void)response;
  paint_icon(ui, icon, rect, size, tint);
}

}  // namespace velmora::ui
