// Colours the theme does not store but derives from its palette with fixed formulas: the soft shadow of
// raised cards, a darker panel, a translucent text colour, hue-chosen avatar and sender-name colours, and
// the palette for a message bubble's content, whose text colours are pushed until they read on the bubble.
#pragma once

#include "platform/gui/core/color.h"
#include "tandrel/theme/palette.h"

namespace velmora::ui {

using Palette = tandrel::theme::Palette;

// Whether the system backdrop effect is applied to the window (set by the backdrop code).
void set_backdrop_active(bool active) noexcept;
[[nodiscard]] bool backdrop_active() noexcept;

// `shadow`'s hue at no more than alpha 52.
[[nodiscard]] platform::gui::Color32 faded_tint(const Palette& palette);
// `panel` under black at 22 % (dark) or 5 % (light); over the system backdrop in glass mode, fainter first.
[[nodiscard]] platform::gui::Color32 panel_shade(const Palette& palette);
// The text colour's hue at `opacity` (0..1), whatever the text colour's own alpha.
[[nodiscard]] platform::gui::Color32 text_tint(const Palette& palette, float opacity);
[[nodiscard]] platform::gui::Color32 avatar_hue_colour(const Palette& palette, float hue_degrees);
[[nodiscard]] platform::gui::Color32 sender_hue_colour(const Palette& palette, float hue_degrees);
// A copy of the palette for the content of an incoming or outgoing bubble.
[[nodiscard]] Palette bubble_palette(const Palette& palette, bool outgoing);

// Premultiplied to straight RGB (opaque and fully transparent colours as they are).
[[nodiscard]] platform::gui::Color32 unmultiply(platform::gui::Color32 c);
// Straight RGB with alpha `a` to premultiplied.
[[nodiscard]] platform::gui::Color32 with_straight_alpha(platform::gui::Color32 rgb, std::uint8_t a);

}  // namespace velmora::ui
