// The chat wallpaper's picture: importing a picked picture into an account folder (kept byte for byte when
// small enough, else shrunk to 2560 pixels and encoded afresh), removing it, decoding it for display on a
// "wallpaper-image" thread, and the geometry of painting it: the cover crop of the picture, and the tint and
// tiling of the doodle pattern drawn when there is no picture.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/gui/core/color.h"
#include "platform/gui/core/geometry.h"
#include "platform/gui/core/texture.h"

namespace velmora::wallpaper {

inline constexpr std::uint32_t kMaxSide = 2560;

using Image = std::shared_ptr<const platform::gui::ColorImage>;

// The written file's path, or a one-line reason.
[[nodiscard]] std::expected<std::filesystem::path, std::string> import_wallpaper_image(
    const std::filesystem::path& picked, const std::filesystem::path& account_folder);
void remove_wallpaper_images(const std::filesystem::path& account_folder);
[[nodiscard]] std::expected<Image, std::string> load_wallpaper_image(const std::filesystem::path& path);

// Shrinks to fit kMaxSide by kMaxSide with the aspect kept (triangle filter); unchanged when it fits.
[[nodiscard]] platform::gui::ColorImage fit_to_max_side(const platform::gui::ColorImage& image);

// The active account's decoded picture, kept on the UI thread.
class WallpaperState {
 public:
  // Every frame: starts decoding when the path changed, and takes a finished result.
  void sync(const std::optional<std::filesystem::path>& path, const std::function<void()>& wake);
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  [[nodiscard]] const Image& image() const noexcept { return image_; }

  struct Slot;

 private:
  std::optional<std::filesystem::path> path_;
  std::uint64_t generation_ = 0;
  Image image_;
  std::shared_ptr<Slot> pending_;
};

// The texture range that covers the rectangle without distortion, as a rectangle in 0..1.
[[nodiscard]] platform::gui::Rect cover_uv(platform::gui::Rect rect, float texture_width, float texture_height);
// The doodles' grey with an alpha that keeps their contrast on the background colour (premultiplied).
[[nodiscard]] platform::gui::Color32 wallpaper_doodle_tint(platform::gui::Color32 background);
// The top-left corners of the doodle tiles over the rectangle, on a grid anchored at the origin.
[[nodiscard]] std::vector<platform::gui::Pos2> doodle_tiles(platform::gui::Rect rect, float tile_width,
                                                            float tile_height);

}  // namespace velmora::wallpaper
