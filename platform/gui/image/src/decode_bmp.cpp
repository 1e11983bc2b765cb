#include <cstring>

#include "decode_internal.h"

namespace platform::gui::image_internal {
namespace {

uint32_t u32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t u16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

}  // namespace

// Uncompressed BMPs only (1/4/8-bit palettes, 24 and 32 bits): the variants icons and clipboards produce.
std::expected<ColorImage, ImageError> decode_bmp(std::span<const uint8_t> b, const DecodeLimits& limits) {
  if (b.size() < 14 + 40) return std::unexpected(ImageError::Truncated);
  const uint32_t data_offset = u32(b, 10);
  const uint32_t header_size = u32(b, 14);
  if (header_size < 40 || uint64_t(14) + header_size > b.size()) return std::unexpected(ImageError::Corrupt);
  const auto width = int32_t(u32(b, 18));
  const auto height_raw = int32_t(u32(b, 22));
  const uint16_t bpp = u16(b, 28);
  const uint32_t compression = u32(b, 30);
  uint32_t palette_count = u32(b, 46);
  if (width <= 0 || height_raw == 0 || height_raw == INT32_MIN) return std::unexpected(ImageError::Corrupt);
  const bool top_down = height_raw < 0;
  const uint32_t height = uint32_t(top_down ? -height_raw : height_raw);
  if (!within(limits, uint64_t(width), height)) return std::unexpected(ImageError::TooLarge);
  const bool bitfields32 = compression == 3 && bpp == 32;
  if (compression != 0 && !bitfields32) return std::unexpected(ImageError::Unsupported);
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return std::unexpected(ImageError::Unsupported);

  std::vector<Color32> palette;
  if (bpp <= 8) {
    if (palette_count == 0) palette_count = 1u << bpp;
    if (palette_count > 256) return std::unexpected(ImageError::Corrupt);
    uint64_t pal_at = 14 + uint64_t(header_size);
    if (pal_at + uint64_t(palette_count) * 4 > b.size()) return std::unexpected(ImageError::Truncated);
    for (uint32_t i = 0; i < palette_count; ++i) {
      size_t p = size_t(pal_at) + 4 * i;
      palette.push_back(Color32::from_rgb(b[p + 2], b[p + 1], b[p]));
    }
  }
  const uint64_t stride = (uint64_t(width) * bpp + 31) / 32 * 4;
  if (uint64_t(data_offset) + stride * height > b.size()) return std::unexpected(ImageError::Truncated);

  // A 32-bit image whose alpha bytes are all zero is really opaque (the common "BI_RGB, alpha unused").
  bool use_alpha = false;
  if (bpp == 32) {
    for (uint32_t y = 0; y < height && !use_alpha; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        if (b[size_t(data_offset + stride * y) + 4 * size_t(x) + 3] != 0) {
          use_alpha = true;
          break;
        }
      }
    }
  }
  ColorImage img = ColorImage::filled({size_t(width), height}, Color32::transparent());
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* src = b.data() + data_offset + stride * row;
    const uint32_t y = top_down ? row : height - 1 - row;
    for (int32_t x = 0; x < width; ++x) {
      Color32 c;
      if (bpp == 24) {
        c = Color32::from_rgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
      } else if (bpp == 32) {
        const uint8_t* p = src + 4 * x;
        c = Color32::from_rgba_unmultiplied(p[2], p[1], p[0], use_alpha ? p[3] : 255);
      } else {
        uint32_t bit = uint32_t(x) * bpp;
        uint32_t idx = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        if (idx >= palette.size()) return std::unexpected(ImageError::Corrupt);
        c = palette[idx];
      }
      img.at(size_t(x), y) = c;
    }
  }
  return img;
}

}  // namespace platform::gui::image_internal
