#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "decode_internal.h"

namespace platform::gui::image_internal {
namespace {

ImageError png_error_kind(const png_image& pi) {
  std::string_view msg(pi.message);
  if (msg.find("end of data") != std::string_view::npos || msg.find("EOF") != std::string_view::npos ||
      msg.find("truncated") != std::string_view::npos || msg.find("Not enough") != std::string_view::npos) {
    return ImageError::Truncated;
  }
  return ImageError::Corrupt;
}

ColorImage from_rgba(uint32_t w, uint32_t h, const uint8_t* rgba) {
  return ColorImage::from_rgba_unmultiplied({w, h}, std::span<const uint8_t>(rgba, size_t(w) * h * 4));
}

}  // namespace

std::expected<ColorImage, ImageError> decode_png(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  // libpng stops reading once the pixels are in, so a file cut inside its trailer would pass: require the
  // end chunk (zero length, type IEND) to be there.
  static constexpr uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D'};
  auto end = std::search(bytes.begin(), bytes.end(), std::begin(kEnd), std::end(kEnd));
  if (end == bytes.end() || size_t(end - bytes.begin()) + 12 > bytes.size()) {
    return std::unexpected(ImageError::Truncated);
  }
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) {
    png_image_free(&pi);
    return std::unexpected(ImageError::Corrupt);
  }
  if (!within(limits, pi.width, pi.height)) {
    png_image_free(&pi);
    return std::unexpected(ImageError::TooLarge);
  }
  pi.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, rgba.data(), 0, nullptr)) {
    ImageError e = png_error_kind(pi);
    png_image_free(&pi);
    return std::unexpected(e);
  }
  // Warnings (bad CRCs and the like) leave the image readable; real failures were caught above.
  return from_rgba(pi.width, pi.height, rgba.data());
}

std::expected<ColorImage, ImageError> decode_jpeg(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return std::unexpected(ImageError::Corrupt);
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  auto* data = const_cast<unsigned char*>(bytes.data());
  auto size = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(tj.get(), data, size, &w, &h, &subsamp, &colorspace) != 0) {
    return std::unexpected(ImageError::Corrupt);
  }
  if (w <= 0 || h <= 0 || !within(limits, uint64_t(w), uint64_t(h))) return std::unexpected(ImageError::TooLarge);
  std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
  // Limit progressive scans: a few hundred bytes can otherwise keep the decoder busy for minutes.
  int flags = TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING;
  if (tjDecompress2(tj.get(), data, size, rgba.data(), w, 0, h, TJPF_RGBA, flags) != 0) {
    std::string_view msg(tjGetErrorStr2(tj.get()));
    if (msg.find("Premature end") != std::string_view::npos) return std::unexpected(ImageError::Truncated);
    return std::unexpected(ImageError::Corrupt);
  }
  return from_rgba(uint32_t(w), uint32_t(h), rgba.data());
}

std::expected<ColorImage, ImageError> decode_webp(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) return std::unexpected(ImageError::Truncated);
  if (status != VP8_STATUS_OK) return std::unexpected(ImageError::Corrupt);
  if (features.has_animation) return std::unexpected(ImageError::Unsupported);
  if (features.width <= 0 || features.height <= 0 ||
      !within(limits, uint64_t(features.width), uint64_t(features.height))) {
    return std::unexpected(ImageError::TooLarge);
  }
  std::vector<uint8_t> rgba(size_t(features.width) * size_t(features.height) * 4);
  int stride = features.width * 4;
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), stride)) {
    // The header parsed, so a failing body is cut short or damaged; WebP cannot tell which cheaply.
    return std::unexpected(ImageError::Truncated);
  }
  return from_rgba(uint32_t(features.width), uint32_t(features.height), rgba.data());
}

}  // namespace platform::gui::image_internal

namespace platform::gui::image {

std::expected<std::vector<uint8_t>, std::string> encode_jpeg_rgb(std::span<const uint8_t> rgb, size_t width,
                                                                 size_t height, int quality) {
  if (width == 0 || height == 0 || rgb.size() / 3 / width < height)
    return std::unexpected(std::string("the picture has no pixels to encode"));
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return std::unexpected(std::string("the JPEG encoder cannot start"));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = tjCompress2(handle, rgb.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB, &out,
                             &out_size, TJSAMP_420, quality, 0);
  std::expected<std::vector<uint8_t>, std::string> result;
  if (rc != 0) {
    result = std::unexpected(std::string(tjGetErrorStr2(handle)));
  } else {
    result = std::vector<uint8_t>(out, out + out_size);
  }
  tjFree(out);
  tjDestroy(handle);
  return result;
}

}  // namespace platform::gui::image
