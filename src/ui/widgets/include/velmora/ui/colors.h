// Colour arithmetic shared by the widgets, on the toolkit's premultiplied 8-bit colours: the blend behind
// tints and hover shades, the WCAG 2.0 contrast ratio that keeps bubble text readable, the uniform scale
// ("scaled by f") of all four channels, and the pill radius of a height.
#pragma once

#include <cstdint>

#include "platform/gui/core/color.h"

namespace velmora::ui {

// Per stored byte round((b - a) x t + a); a translucent result is multiplied by its alpha once more, an
// alpha that rounds to 0 is fully transparent.
[[nodiscard]] platform::gui::Color32 lerp_color(platform::gui::Color32 a, platform::gui::Color32 b, float t);

// (lighter luminance + 0.05) / (darker + 0.05), alpha ignored; 1 or more, symmetric.
[[nodiscard]] float contrast_ratio(platform::gui::Color32 a, platform::gui::Color32 b);

// Each of the four channels x f + 0.5, truncated and clamped.
[[nodiscard]] platform::gui::Color32 scaled(platform::gui::Color32 c, float f);

// A channel value rounded half away from zero and clamped to 0..255 (NaN gives 0).
[[nodiscard]] std::uint8_t round_channel(float v);

// round(height / 2), clamped to 0..255.
[[nodiscard]] std::uint8_t pill_radius(float height);

}  // namespace velmora::ui
