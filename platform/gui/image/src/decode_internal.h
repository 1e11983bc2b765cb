// Per-format decoders behind decode_image; each checks limits before allocating.
#pragma once

#include "platform/gui/image/decode.h"

namespace platform::gui::image_internal {

using image::DecodeLimits;
using image::ImageError;

inline bool within(const DecodeLimits& l, uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= l.max_side && h <= l.max_side && w * h <= l.max_pixels;
}

std::expected<ColorImage, ImageError> decode_png(std::span<const uint8_t> bytes, const DecodeLimits& limits);
std::expected<ColorImage, ImageError> decode_jpeg(std::span<const uint8_t> bytes, const DecodeLimits& limits);
std::expected<ColorImage, ImageError> decode_gif(std::span<const uint8_t> bytes, const DecodeLimits& limits);
std::expected<ColorImage, ImageError> decode_webp(std::span<const uint8_t> bytes, const DecodeLimits& limits);
std::expected<ColorImage, ImageError> decode_bmp(std::span<const uint8_t> bytes, const DecodeLimits& limits);

}  // namespace platform::gui::image_internal
