// Message bubbles: the outline of a bubble with smooth (continuous-curvature) corners and an optional tail
// at a bottom corner, as a clockwise polygon; and the background shapes of a bubble: a raised card (soft
// shadow, a one-point light edge on top, body and top-corner tail) with an ordinary palette, or one
// anti-aliased mesh of the exact outline with a glass palette, where outgoing bubbles shade from
// `bubble_out` at the top of the list to blue at its bottom.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/core/shape.h"
#include "tandrel/theme/palette.h"

namespace velmora::ui {

// Tail kinds: 0 left (incoming), 1 right (outgoing), 2 none.
inline constexpr std::uint8_t kTailLeft = 0, kTailRight = 1, kTailNone = 2;

// `scale` is the largest size of one design unit in points. No repeated points, not explicitly closed.
[[nodiscard]] std::vector<platform::gui::Pos2> bubble_outline(platform::gui::Rect rect, std::uint8_t tail, float scale);

// `top` and `bottom`: the vertical extent of the outgoing gradient (the message list's clip rect).
[[nodiscard]] platform::gui::Shape bubble_background(const tandrel::theme::Palette& palette, platform::gui::Rect rect,
                                                     platform::gui::Color32 fill, std::uint8_t tail,
                                                     float pixels_per_point, float top, float bottom);

}  // namespace velmora::ui
