// Square icon pictures drawn from SVG, with a plain disc for when a drawing cannot be made.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/gui/core/texture.h"

namespace tandrel::icons {

// The SVG drawn into a size x size picture, scaled from its width; none when it does not parse or the
// size is above 2^29 - 1 (0 counts as 1).
[[nodiscard]] std::optional<platform::gui::ColorImage> rasterize_svg(std::string_view svg, std::uint32_t size);

// The icon's green (0, 168, 132) as an anti-aliased disc of radius size / 2 - 2.
[[nodiscard]] platform::gui::ColorImage fallback_disc_image(std::uint32_t size);

}  // namespace tandrel::icons
