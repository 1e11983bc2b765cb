#include "velmora/wallpaper/wallpaper.h"

#include <fmt/core.h>
#include <fmt/std.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>

#include "platform/gui/image/decode.h"
#include "platform/log/log.h"
#include "tandrel/file/atomic_write.h"
#include "tandrel/thread/thread.h"

namespace velmora::wallpaper {
namespace fs = std::filesystem;
namespace gui = platform::gui;
namespace {

constexpr std::string_view kTarget = "velmora::wallpaper";
constexpr std::array<std::string_view, 4> kExtensions = {"jpg", "png", "webp", "gif"};
// A picture file larger than this is no wallpaper anyone picked on purpose.
constexpr std::uintmax_t kMaxFileSize = 256u << 20;

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kMaxFileSize) return std::unexpected(std::string("the file is too large"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("the file cannot be opened"));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("the file cannot be read"));
  return bytes;
}

// The triangle filter's taps for each destination sample: its support widens with the shrink factor, so
// every source pixel counts. Weights are normalised.
std::vector<std::vector<std::pair<std::size_t, float>>> triangle_taps(std::size_t src_len, std::size_t dst_len) {
  std::vector<std::vector<std::pair<std::size_t, float>>> taps(dst_len);
  const double scale = static_cast<double>(src_len) / static_cast<double>(dst_len);
  const double support = std::max(1.0, scale);
  for (std::size_t i = 0; i < dst_len; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * scale;
    const auto first = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(std::floor(centre - support)));
    const auto last = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(src_len),
                                               static_cast<std::ptrdiff_t>(std::ceil(centre + support)));
    double total = 0;
    for (std::ptrdiff_t s = first; s < last; ++s) {
      const double w = 1.0 - std::abs((static_cast<double>(s) + 0.5 - centre) / support);
      if (w > 0) {
        taps[i].emplace_back(static_cast<std::size_t>(s), static_cast<float>(w));
        total += w;
      }
    }
    for (auto& tap : taps[i]) tap.second = static_cast<float>(tap.second / total);
  }
  return taps;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const gui::ColorImage& image) {
  std::vector<std::uint8_t> rgb(image.width() * image.height() * 3);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    std::uint8_t px[4];
    image.pixels[i].to_srgba_unmultiplied(px);
    std::copy(px, px + 3, rgb.begin() + static_cast<std::ptrdiff_t>(i * 3));
  }
  return gui::image::encode_jpeg_rgb(rgb, image.width(), image.height(), 90);
}

}  // namespace

gui::ColorImage fit_to_max_side(const gui::ColorImage& image) {
  const std::size_t w = image.width(), h = image.height();
  if (w == 0 || h == 0 || std::max(w, h) <= kMaxSide) return image;
  const double scale = std::min(static_cast<double>(kMaxSide) / w, static_cast<double>(kMaxSide) / h);
  const auto nw = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(w * scale)));
  const auto nh = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(h * scale)));
  // Unmultiplied floats, so that transparent pixels do not darken their neighbours' colour.
  std::vector<float> src(w * h * 4);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    std::uint8_t px[4];
    image.pixels[i].to_srgba_unmultiplied(px);
    for (int c = 0; c < 3; ++c) src[i * 4 + c] = px[c] * (px[3] / 255.0f);
    src[i * 4 + 3] = px[3];
  }
  // Along the rows first, then along the columns.
  const auto along_x = triangle_taps(w, nw), along_y = triangle_taps(h, nh);
  std::vector<float> rows(nw * h * 4, 0.0f), both(nw * nh * 4, 0.0f);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < nw; ++x) {
      for (const auto& [sx, wt] : along_x[x]) {
        for (int c = 0; c < 4; ++c) rows[(y * nw + x) * 4 + c] += src[(y * w + sx) * 4 + c] * wt;
      }
    }
  }
  for (std::size_t y = 0; y < nh; ++y) {
    for (const auto& [sy, wt] : along_y[y]) {
      for (std::size_t x = 0; x < nw; ++x) {
        for (int c = 0; c < 4; ++c) both[(y * nw + x) * 4 + c] += rows[(sy * nw + x) * 4 + c] * wt;
      }
    }
  }
  std::vector<std::uint8_t> rgba(nw * nh * 4);
  for (std::size_t i = 0; i < nw * nh; ++i) {
    const float a = both[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      const float v = a > 0 ? both[i * 4 + c] * 255.0f / a : 0.0f;
      rgba[i * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(std::clamp(std::lround(a), 0L, 255L));
  }
  return gui::ColorImage::from_rgba_unmultiplied({nw, nh}, rgba);
}

std::expected<fs::path, std::string> import_wallpaper_image(const fs::path& picked, const fs::path& account_folder) {
  auto bytes = read_bytes(picked);
  if (!bytes) return std::unexpected(bytes.error());
  const auto format = gui::image::detect_format(*bytes);
  if (!format || *format == gui::image::ImageFormat::Svg) return std::unexpected(std::string("not an image"));
  auto decoded = gui::image::decode_image(*bytes);
  if (!decoded) return std::unexpected(std::string(gui::image::message(decoded.error())));
  std::string_view extension;
  std::vector<std::uint8_t> stored;
  if (std::max(decoded->width(), decoded->height()) <= kMaxSide) {
    switch (*format) {
      case gui::image::ImageFormat::Png:
        extension = "png";
        break;
      case gui::image::ImageFormat::Jpeg:
        extension = "jpg";
        break;
      case gui::image::ImageFormat::Gif:
        extension = "gif";
        break;
      case gui::image::ImageFormat::Webp:
        extension = "webp";
        break;
      default:
        return std::unexpected(std::string("unsupported image format"));
    }
    stored = std::move(*bytes);
  } else {
    const auto small = fit_to_max_side(*decoded);
    // The decoder hands every picture over as RGBA; one that is opaque throughout had no alpha to keep.
    const bool alpha = std::any_of(small.pixels.begin(), small.pixels.end(), [](auto p) { return !p.is_opaque(); });
    if (alpha) {
      auto png = gui::image::encode_png(small);
      if (!png) return std::unexpected(std::string(gui::image::message(png.error())));
      stored = std::move(*png);
      extension = "png";
    } else {
      auto jpeg = encode_jpeg(small);
      if (!jpeg) return std::unexpected(jpeg.error());
      stored = std::move(*jpeg);
      extension = "jpg";
    }
  }
  const fs::path target = account_folder / fmt::format("wallpaper.{}", extension);
  if (auto written = tandrel::file::write_atomic(target, stored); !written) {
    return std::unexpected(written.error().message());
  }
  for (auto other : kExtensions) {
    if (other == extension) continue;
    std::error_code ignored;
    fs::remove(account_folder / fmt::format("wallpaper.{}", other), ignored);
  }
  return target;
}

void remove_wallpaper_images(const fs::path& account_folder) {
  for (auto extension : kExtensions) {
    std::error_code ec;
    fs::remove(account_folder / fmt::format("wallpaper.{}", extension), ec);
    if (ec) platform::log::debug(kTarget, "could not delete the wallpaper image: {}", ec.message());
  }
}

std::expected<Image, std::string> load_wallpaper_image(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!gui::image::detect_format(*bytes)) return std::unexpected(std::string("not an image"));
  auto decoded = gui::image::decode_image(*bytes);
  if (!decoded) return std::unexpected(std::string(gui::image::message(decoded.error())));
  return std::make_shared<const gui::ColorImage>(fit_to_max_side(*decoded));
}

struct WallpaperState::Slot {
  std::mutex mutex;
  std::optional<std::expected<Image, std::string>> result;
};

void WallpaperState::sync(const std::optional<fs::path>& path, const std::function<void()>& wake) {
  const bool same = (!path && !path_) || (path && path_ && *path == *path_);
  if (!same) {
    path_ = path;
    ++generation_;
    image_.reset();
    pending_.reset();  // a thread still decoding the old path finds nobody waiting
    if (path) {
      auto slot = std::make_shared<Slot>();
      std::weak_ptr<Slot> weak = slot;
      auto started = tandrel::thread::spawn_detached("wallpaper-image", [weak, p = *path, wake] {
        auto outcome = load_wallpaper_image(p);
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mutex);
          s->result = std::move(outcome);
        }
        if (wake) wake();
      });
      if (started) {
        pending_ = std::move(slot);
      } else {
        platform::log::debug(kTarget, "no thread to decode the wallpaper image: {}", started.error().message());
      }
    }
  }
  if (!pending_) return;
  std::optional<std::expected<Image, std::string>> result;
  {
    std::lock_guard lock(pending_->mutex);
    result = std::move(pending_->result);
  }
  if (!result) return;
  pending_.reset();
  if (*result) {
    image_ = std::move(**result);
  } else {
    platform::log::debug(kTarget, "wallpaper image {} is not shown: {}", path_->string(), result->error());
  }
}

gui::Rect cover_uv(gui::Rect rect, float tw, float th) {
  const gui::Rect whole{{0, 0}, {1, 1}};
  if (tw <= 0 || th <= 0 || !(rect.width() > 0) || !(rect.height() > 0)) return whole;
  const float r = rect.width() / rect.height(), p = tw / th;
  if (r < p) {
    const float span = r / p, start = (1 - span) / 2;
    return {{start, 0}, {start + span, 1}};
  }
  const float span = p / r, start = (1 - span) / 2;
  return {{0, start}, {1, start + span}};
}

gui::Color32 wallpaper_doodle_tint(gui::Color32 background) {
  const double l = 0.2126 * background.r + 0.7152 * background.g + 0.0722 * background.b;
  const bool light = l - 30 > 255 - l;
  const double grey = light ? 30 : 255;
  const double k = light ? 23.2 : 38.0;
  const double opacity = std::clamp(k / std::max(std::abs(l - grey), 1.0), 0.1, 0.4);
  const auto alpha = static_cast<std::uint8_t>(std::clamp(std::lround(opacity * 255), 0L, 255L));
  const auto channel = static_cast<std::uint8_t>(std::lround(grey * alpha / 255.0));
  return gui::Color32::from_rgba_premultiplied(channel, channel, channel, alpha);
}

std::vector<gui::Pos2> doodle_tiles(gui::Rect rect, float w, float h) {
  std::vector<gui::Pos2> tiles;
  if (!(w > 0) || !(h > 0)) return tiles;
  const float x0 = std::floor(rect.min.x / w) * w, y0 = std::floor(rect.min.y / h) * h;
  for (float y = y0; y < rect.max.y; y += h) {
    for (float x = x0; x < rect.max.x; x += w) tiles.push_back({x, y});
  }
  return tiles;
}

}  // namespace velmora::wallpaper
