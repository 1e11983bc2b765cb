// Small conveniences of the screens: the named families of the interface face, and the busy spinner
// placed in a given square.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "platform/gui/layout/ui.h"
#include "platform/gui/widgets/widgets.h"

namespace velmora::ui {

enum class Weight { Regular, Medium, Semibold, Bold };

inline platform::gui::FontId font_of(Weight w, float size) {
  switch (w) {
    case Weight::Medium:
      return {size, platform::gui::FontFamily::named("inter-medium")};
    case Weight::Semibold:
      return {size, platform::gui::FontFamily::named("inter-semibold")};
    case Weight::Bold:
      return {size, platform::gui::FontFamily::named("inter-bold")};
    case Weight::Regular:
      break;
  }
  return platform::gui::FontId::proportional(size);
}

inline void busy_spinner(platform::gui::Ui& ui, platform::gui::Rect square, platform::gui::Color32 colour) {
  platform::gui::Ui child = ui.child_ui(square, ui.layout());
  child.visuals_mut().override_text_color = colour;
  (void)platform::gui::spinner(child, square.width());
}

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

// A built-in icon at `size` points, tinted.
inline void icon_image(platform::gui::Ui& ui, std::string_view name, float size, platform::gui::Color32 tint) {
  platform::gui::Image::from_uri("bytes://velmora-icon-" + std::string(name) + ".svg")
      .fit_to_exact_size({size, size})
      .tint(tint)
      .show(ui);
}

}  // namespace velmora::ui
