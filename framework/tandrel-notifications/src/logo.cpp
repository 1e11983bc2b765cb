#include "tandrel/notifications/logo.h"

#include <platform/log/log.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tandrel::notifications::logo {

namespace {

constexpr std::string_view kLogoLog = "tandrel_notifications::logo";
constexpr std::uint32_t kMaxSide = 1024;

struct Reader {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->data.size() - r->at < n) png_error(png, "truncated");
  std::memcpy(out, r->data.data() + r->at, n);
  r->at += n;
}

void quiet(png_structp, png_const_charp) {}
[[noreturn]] void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// No objects with destructors live in this frame: libpng leaves it by longjmp on a bad image.
bool read_png(png_structp png, png_infop info, Reader* reader, DecodedLogo* out, std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, reader, read_bytes);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return false;
  const int type = png_get_color_type(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
    png_set_tRNS_to_alpha(png);
  } else if ((type & PNG_COLOR_MASK_ALPHA) == 0) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB_ALPHA || png_get_bit_depth(png, info) != 8 ||
      png_get_rowbytes(png, info) != std::size_t{w} * 4) {
    return false;
  }
  out->width = w;
  out->height = h;
  out->rgba.resize(std::size_t{w} * h * 4);
  rows->resize(h);
  for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = out->rgba.data() + std::size_t{y} * w * 4;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  return true;
}

void write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void flush_nothing(png_structp) {}

bool write_png(png_structp png, png_infop info, const Square* square, std::vector<std::uint8_t>* out,
               std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, write_bytes, flush_nothing);
  png_set_IHDR(png, info, square->side, square->side, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  rows->resize(square->side);
  for (std::uint32_t y = 0; y < square->side; ++y) {
    (*rows)[y] = const_cast<png_bytep>(square->rgb.data() + std::size_t{y} * square->side * 3);
  }
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  return true;
}

std::filesystem::path data_dir(const NotifierConfig& config) {
  if (!config.data_dir.empty()) return config.data_dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return {};
}

}  // namespace

std::optional<DecodedLogo> decode_logo(std::span<const std::uint8_t> png_bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, quiet);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  Reader reader{png_bytes, 0};
  DecodedLogo out;
  std::vector<png_bytep> rows;
  const bool ok = info != nullptr && read_png(png, info, &reader, &out, &rows);
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

Square render(const DecodedLogo& logo, Rgb background) {
  const std::uint32_t m = std::max(logo.width, logo.height);
  Square sq;
  sq.side = m + 2 * ((m + 7) / 8);
  sq.rgb.resize(std::size_t{sq.side} * sq.side * 3);
  for (std::size_t i = 0; i < sq.rgb.size(); i += 3) {
    sq.rgb[i] = background.r;
    sq.rgb[i + 1] = background.g;
    sq.rgb[i + 2] = background.b;
  }
  const std::uint32_t x0 = (sq.side - logo.width) / 2;
  const std::uint32_t y0 = (sq.side - logo.height) / 2;
  const std::uint8_t bg[3] = {background.r, background.g, background.b};
  for (std::uint32_t y = 0; y < logo.height; ++y) {
    for (std::uint32_t x = 0; x < logo.width; ++x) {
      const std::uint8_t* p = logo.rgba.data() + (std::size_t{y} * logo.width + x) * 4;
      std::uint8_t* q = sq.rgb.data() + (std::size_t{y0 + y} * sq.side + x0 + x) * 3;
      const unsigned a = p[3];
      for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>((p[c] * a + bg[c] * (255 - a) + 127) / 255);
    }
  }
  return sq;
}

std::vector<std::uint8_t> encode(const Square& square) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, quiet);
  if (png == nullptr) return {};
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  const bool ok = info != nullptr && write_png(png, info, &square, &out, &rows);
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  if (!ok) return {};
  return out;
}

std::optional<std::filesystem::path> write_logo(const NotifierConfig& config) {
  if (!config.logo_png) return std::nullopt;
  const auto decoded = decode_logo(*config.logo_png);
  if (!decoded) return std::nullopt;
  const auto bytes = encode(render(*decoded, config.logo_background));
  if (bytes.empty()) return std::nullopt;
  const std::filesystem::path base = data_dir(config);
  // The id was checked at start; a refused one would name no folder of its own.
  if (base.empty() || !valid_app_id(config.app_id)) return std::nullopt;
  const std::filesystem::path target = base / config.app_id / "notification-logo.png";
  {
    std::ifstream in(target, std::ios::binary);
    if (in) {
      const std::vector<std::uint8_t> existing{std::istreambuf_iterator<char>(in), {}};
      if (existing == bytes) return target;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (!ec) {
    std::filesystem::path partial = target;
    partial.replace_extension("partial");
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      out.flush();
      if (!out) ec = std::make_error_code(std::errc::io_error);
    }
    if (!ec) std::filesystem::rename(partial, target, ec);
  }
  if (ec) {
    platform::log::warn(kLogoLog, "could not write the notification logo: {}", ec.message());
    return std::nullopt;
  }
  return target;
}

}  // namespace tandrel::notifications::logo
