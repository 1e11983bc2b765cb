// The product's mark: a green disc with a speech-bubble outline, drawn from one of two built-in SVG
// documents (a plain one below 40 pixels, a shaded one from 40 pixels up) rasterised once per pixel size
// and kept as a texture for the life of the context.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/gui/layout/ui.h"

namespace velmora::ui {

// The SVG used for a mark of `pixels` pixels.
[[nodiscard]] std::string_view logo_svg(std::uint32_t pixels) noexcept;
// The mark's side in pixels for `size` points: round(pixels per point x size), at least 1.
[[nodiscard]] std::uint32_t logo_pixels(float pixels_per_point, float size) noexcept;

// Paints the mark over the square of side `size` centred on (centre_x, centre_y); allocates no space.
void paint_logo_mark(platform::gui::Ui& ui, float centre_x, float centre_y, float size);

}  // namespace velmora::ui
