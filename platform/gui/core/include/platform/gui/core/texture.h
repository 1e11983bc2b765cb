// Texture identities, options, pixel images and the upload/free deltas a frame hands to the painter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/gui/core/color.h"

namespace platform::gui {

// Managed textures are allocated by the texture manager (0 is the font atlas); user textures are created by
// the GL painter's owner directly.
struct TextureId {
  enum class Kind : uint8_t { Managed, User };
  Kind kind = Kind::Managed;
  uint64_t value = 0;

  static constexpr TextureId managed(uint64_t v) { return {Kind::Managed, v}; }
  static constexpr TextureId user(uint64_t v) { return {Kind::User, v}; }
  constexpr auto operator<=>(const TextureId&) const = default;
};

enum class TextureFilter : uint8_t { Nearest, Linear };
enum class TextureWrap : uint8_t { ClampToEdge, Repeat, MirroredRepeat };

struct TextureOptions {
  TextureFilter magnification = TextureFilter::Linear;
  TextureFilter minification = TextureFilter::Linear;
  TextureWrap wrap = TextureWrap::ClampToEdge;
  std::optional<TextureFilter> mipmap;

  static constexpr TextureOptions linear() { return {}; }
  static constexpr TextureOptions nearest() {
    return {TextureFilter::Nearest, TextureFilter::Nearest, TextureWrap::ClampToEdge, std::nullopt};
  }
  constexpr bool operator==(const TextureOptions&) const = default;
};

// Premultiplied RGBA pixels, row-major, top row first.
struct ColorImage {
  std::array<size_t, 2> size{0, 0};
  // Size of the original before any downscale; equals size when none happened.
  std::array<float, 2> source_size{0, 0};
  std::vector<Color32> pixels;

  static ColorImage filled(std::array<size_t, 2> size, Color32 c);
  static ColorImage from_rgba_unmultiplied(std::array<size_t, 2> size, std::span<const uint8_t> rgba);
  static ColorImage from_rgba_premultiplied(std::array<size_t, 2> size, std::span<const uint8_t> rgba);
  size_t width() const { return size[0]; }
  size_t height() const { return size[1]; }
  Color32& at(size_t x, size_t y) { return pixels[y * size[0] + x]; }
  const Color32& at(size_t x, size_t y) const { return pixels[y * size[0] + x]; }
  bool operator==(const ColorImage&) const = default;
};

// A whole-texture replacement (pos empty) or a patch at pos.
struct ImageDelta {
  ColorImage image;
  TextureOptions options;
  std::optional<std::array<size_t, 2>> pos;

  bool is_whole() const { return !pos.has_value(); }
};

// Uploads happen before painting, frees after, so a texture freed this frame can still be drawn this frame.
struct TexturesDelta {
  std::vector<std::pair<TextureId, ImageDelta>> set;
  std::vector<TextureId> free;

  bool is_empty() const { return set.empty() && free.empty(); }
  void append(TexturesDelta other);
};

}  // namespace platform::gui
