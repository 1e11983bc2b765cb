// Image decoding for pictures from outside (chat media, avatars, stickers' stills, icons): PNG, JPEG, GIF
// (first frame), WebP (still), BMP and SVG. Every decoder checks dimensions against limits before it
// allocates and refuses truncated or corrupt data with an error; none of them crashes on hostile bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/core/texture.h"

namespace platform::gui::image {

enum class ImageError {
  Empty,
  UnknownFormat,
  Truncated,
  Corrupt,
  TooLarge,
  Unsupported,
  NotFound,
  EncodeFailed,
};

std::string_view message(ImageError e);
inline std::string_view to_string(ImageError e) { return message(e); }

enum class ImageFormat { Png, Jpeg, Gif, Webp, Bmp, Svg };

struct DecodeLimits {
  uint32_t max_side = 16384;
  uint64_t max_pixels = 64ull * 1024 * 1024;
};

// Sniffs the format from the first bytes (SVG: an XML or <svg> start after optional BOM/whitespace).
[[nodiscard]] std::optional<ImageFormat> detect_format(std::span<const uint8_t> bytes);

[[nodiscard]] std::expected<ColorImage, ImageError> decode_image(std::span<const uint8_t> bytes,
                                                                 const DecodeLimits& limits = {});

// SVGs are rasterised at their intrinsic size, or scaled to fit `fit_size` (in pixels) when given.
[[nodiscard]] std::expected<ColorImage, ImageError> decode_svg(std::span<const uint8_t> bytes,
                                                               std::optional<std::array<uint32_t, 2>> fit_size,
                                                               const DecodeLimits& limits = {});

// Unmultiplied RGBA PNG of the image.
[[nodiscard]] std::expected<std::vector<uint8_t>, ImageError> encode_png(const ColorImage& image);

// Baseline JPEG (4:2:0) of 8-bit RGB rows at `quality` (1 to 100); the encoder's own text on failure.
[[nodiscard]] std::expected<std::vector<uint8_t>, std::string> encode_jpeg_rgb(std::span<const uint8_t> rgb,
                                                                               size_t width, size_t height,
                                                                               int quality);

}  // namespace platform::gui::image
