#include "platform/gui/image/decode.h"

#include <png.h>

#include <cstring>

#include "decode_internal.h"

namespace platform::gui::image {

std::string_view message(ImageError e) {
  switch (e) {
    case ImageError::Empty:
      return "image data is empty";
    case ImageError::UnknownFormat:
      return "unknown image format";
    case ImageError::Truncated:
      return "image data is truncated";
    case ImageError::Corrupt:
      return "image data is corrupt";
    case ImageError::TooLarge:
      return "image dimensions are too large";
    case ImageError::Unsupported:
      return "unsupported image variant";
    case ImageError::NotFound:
      return "image not found";
    case ImageError::EncodeFailed:
      return "image encoding failed";
  }
  return "unknown image error";
}

std::optional<ImageFormat> detect_format(std::span<const uint8_t> b) {
  auto starts = [&](std::string_view magic, size_t at = 0) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts("\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
  if (starts("RIFF") && starts("WEBP", 8)) return ImageFormat::Webp;
  if (starts("BM")) return ImageFormat::Bmp;
  size_t i = starts("\xef\xbb\xbf") ? 3 : 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  if (starts("<?xml", i) || starts("<svg", i)) return ImageFormat::Svg;
  return std::nullopt;
}

std::expected<ColorImage, ImageError> decode_image(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  if (bytes.empty()) return std::unexpected(ImageError::Empty);
  auto format = detect_format(bytes);
  if (!format) return std::unexpected(ImageError::UnknownFormat);
  switch (*format) {
    case ImageFormat::Png:
      return image_internal::decode_png(bytes, limits);
    case ImageFormat::Jpeg:
      return image_internal::decode_jpeg(bytes, limits);
    case ImageFormat::Gif:
      return image_internal::decode_gif(bytes, limits);
    case ImageFormat::Webp:
      return image_internal::decode_webp(bytes, limits);
    case ImageFormat::Bmp:
      return image_internal::decode_bmp(bytes, limits);
    case ImageFormat::Svg:
      return decode_svg(bytes, std::nullopt, limits);
  }
  return std::unexpected(ImageError::UnknownFormat);
}

std::expected<std::vector<uint8_t>, ImageError> encode_png(const ColorImage& img) {
  if (img.width() == 0 || img.height() == 0 || img.pixels.size() != img.width() * img.height()) {
    return std::unexpected(ImageError::EncodeFailed);
  }
  std::vector<uint8_t> rgba(img.pixels.size() * 4);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i].to_srgba_unmultiplied(&rgba[4 * i]);
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.width());
  pi.height = static_cast<png_uint_32>(img.height());
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    return std::unexpected(ImageError::EncodeFailed);
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&pi);
    return std::unexpected(ImageError::EncodeFailed);
  }
  out.resize(size);
  return out;
}

}  // namespace platform::gui::image
