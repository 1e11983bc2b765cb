// The theme data the settings keep: the colour each wallpaper colour name stands for, and the cached copy
// of a chosen theme (its file name and complete palette) with its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "velmora/json/record.h"
#include "velmora/settings/enums.h"

namespace velmora::settings {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr std::size_t kPaletteColours = 21;
// The palette's colours in declaration order: window ... read.
[[nodiscard]] std::span<const std::string_view> palette_colour_names() noexcept;

struct Palette {
  std::array<Rgba, kPaletteColours> colours{};  // in palette_colour_names() order; colours[16] is `chat`
  bool dark = false;
  [[nodiscard]] const Rgba& chat() const noexcept { return colours[16]; }
  friend bool operator==(const Palette&, const Palette&) = default;
};

struct CustomTheme {
  std::string filename;
  Palette palette;
  friend bool operator==(const CustomTheme&, const CustomTheme&) = default;
};

// The opaque colour of a wallpaper colour name; "theme" (0) is the palette's chat colour.
[[nodiscard]] Rgba chat_theme_colour(ChatTheme theme, const Palette& palette) noexcept;
// The colour in effect: the dark choice under a dark palette, the light one otherwise.
[[nodiscard]] Rgba wallpaper_colour(ChatTheme light, ChatTheme dark, const Palette& palette) noexcept;

[[nodiscard]] json::Read<CustomTheme> read_custom_theme(const json::Value& v);
// Members in declaration order; the settings writer sorts them.
[[nodiscard]] json::Write<json::Value> custom_theme_value(const CustomTheme& theme);

}  // namespace velmora::settings
