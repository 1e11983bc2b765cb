#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>

#include "decode_internal.h"

namespace platform::gui::image {

std::expected<ColorImage, ImageError> decode_svg(std::span<const uint8_t> bytes,
                                                 std::optional<std::array<uint32_t, 2>> fit_size,
                                                 const DecodeLimits& limits) {
  if (bytes.empty()) return std::unexpected(ImageError::Empty);
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error);
  if (handle == nullptr) {
    if (error) g_error_free(error);
    return std::unexpected(ImageError::Corrupt);
  }
  struct Unref {
    RsvgHandle* h;
    ~Unref() { g_object_unref(h); }
  } unref{handle};

  double w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
    // Sizes in percent: fall back to the view box.
    gboolean has_w, has_h, has_viewbox;
    RsvgLength lw, lh;
    RsvgRectangle viewbox;
    rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &lw, &has_h, &lh, &has_viewbox, &viewbox);
    if (!has_viewbox) return std::unexpected(ImageError::Unsupported);
    w = viewbox.width;
    h = viewbox.height;
  }
  if (!(w > 0 && h > 0) || !std::isfinite(w) || !std::isfinite(h)) return std::unexpected(ImageError::Corrupt);
  if (fit_size) {
    double scale = std::min(double((*fit_size)[0]) / w, double((*fit_size)[1]) / h);
    w *= scale;
    h *= scale;
  }
  if (w > limits.max_side || h > limits.max_side) return std::unexpected(ImageError::TooLarge);
  const auto pw = uint32_t(std::max(1.0, std::ceil(w))), ph = uint32_t(std::max(1.0, std::ceil(h)));
  if (!image_internal::within(limits, pw, ph)) return std::unexpected(ImageError::TooLarge);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(pw), int(ph));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::unexpected(ImageError::TooLarge);
  }
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, double(pw), double(ph)};
  bool ok = rsvg_handle_render_document(handle, cr, &viewport, &error);
  cairo_destroy(cr);
  if (!ok) {
    if (error) g_error_free(error);
    cairo_surface_destroy(surface);
    return std::unexpected(ImageError::Corrupt);
  }
  cairo_surface_flush(surface);
  // Cairo's ARGB32 is premultiplied, one native-endian u32 per pixel: exactly our premultiplied colours.
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  ColorImage img = ColorImage::filled({pw, ph}, Color32::transparent());
  img.source_size = {float(w), float(h)};
  for (uint32_t y = 0; y < ph; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    for (uint32_t x = 0; x < pw; ++x) {
      uint32_t p = row[x];
      img.at(x, y) = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p), uint8_t(p >> 24)};
    }
  }
  cairo_surface_destroy(surface);
  return img;
}

}  // namespace platform::gui::image
