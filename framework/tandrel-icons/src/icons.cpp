#include "tandrel/icons/icons.h"

#include <algorithm>
#include <cmath>

#include "platform/gui/image/decode.h"

namespace tandrel::icons {

using platform::gui::Color32;
using platform::gui::ColorImage;

std::optional<ColorImage> rasterize_svg(std::string_view svg, std::uint32_t size) {
  size = std::max<std::uint32_t>(size, 1);
  if (size > (1u << 29) - 1) return std::nullopt;
  platform::gui::image::DecodeLimits limits;
  limits.max_side = std::max(limits.max_side, size);
  auto drawn = platform::gui::image::decode_svg({reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()},
                                                std::array<std::uint32_t, 2>{size, size}, limits);
  if (!drawn) return std::nullopt;
  if (drawn->width() == size && drawn->height() == size) return std::move(*drawn);
  // A document that is not square keeps its top-left anchoring on the square canvas.
  ColorImage square = ColorImage::filled({size, size}, Color32::transparent());
  for (std::size_t y = 0; y < std::min<std::size_t>(size, drawn->height()); ++y) {
    for (std::size_t x = 0; x < std::min<std::size_t>(size, drawn->width()); ++x) square.at(x, y) = drawn->at(x, y);
  }
  return square;
}

ColorImage fallback_disc_image(std::uint32_t size) {
  const float radius = float(size) / 2.0f - 2.0f;
  const float centre = float(size) / 2.0f;
  ColorImage img = ColorImage::filled({size, size}, Color32::transparent());
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const float dist = std::hypot(float(x) + 0.5f - centre, float(y) + 0.5f - centre);
      const auto alpha = std::uint8_t(std::clamp(radius - dist + 0.5f, 0.0f, 1.0f) * 255.0f);
      img.at(x, y) = Color32::from_rgba_unmultiplied(0, 168, 132, alpha);
    }
  }
  return img;
}

}  // namespace tandrel::icons
