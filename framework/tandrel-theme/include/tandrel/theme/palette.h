// Themes: a Palette is a dark/light flag and 21 named colours (premultiplied RGBA) from which the window
// is drawn. Palette files (UTF-8 JSON, at most 64 KiB in the themes folder) name a base, dark or light,
// and override any colour with "#rrggbb" or "#rrggbbaa"; a few colours they leave out are derived from
// those they give. The settings file caches a theme with its file name (CustomTheme) in a JSON form of
// its own. Every reader here returns an error text or nothing for bad input; none throws or stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/gui/context/context.h"
#include "platform/gui/context/style.h"
#include "platform/gui/core/color.h"

namespace tandrel::theme {

using platform::gui::Color32;

inline constexpr std::size_t kPaletteFileLimit = 64 * 1024;

enum class PaletteBase : std::uint8_t { Dark, Light };

struct Palette {
  bool dark = true;
  Color32 window, panel, surface, surface_hover, surface_active, outline, text, secondary, dim, accent, accent_hover,
      on_accent, danger, warning, overlay, shadow, chat, bubble_in, bubble_out, link, read;
  // Drawn over the system backdrop: set by the application, never read from or written to files.
  bool glass = false;

  // Stores the colour under its key name (one of the 21; not "dark"); false, and nothing changed, else.
  bool set_color(std::string_view key, Color32 colour);
  [[nodiscard]] std::optional<Color32> color(std::string_view key) const;
  // Fills the colours that follow from a given one (chat from window, bubbles from surface and accent,
  // link and read from accent, overlay from panel) when the file named the source and not the target.
  void derive_unset(const std::set<std::string, std::less<>>& given);

  friend bool operator==(const Palette&, const Palette&) = default;
};

// The 21 colour keys in field order.
[[nodiscard]] std::span<const std::string_view> color_keys();

[[nodiscard]] const Palette& base_palette(PaletteBase base);

struct CustomTheme {
  std::string filename;
  Palette palette;
  friend bool operator==(const CustomTheme&, const CustomTheme&) = default;
};

// "#" and six or eight hex digits (any case); eight digits carry alpha, which premultiplies the colour.
[[nodiscard]] std::optional<Color32> parse_hex_color(std::string_view text) noexcept;

// A palette file's bytes to its palette, or one line saying what is wrong (the first fault found).
[[nodiscard]] std::expected<Palette, std::string> parse_palette_file(std::string_view bytes);

// The settings file's form of a cached theme: an object with "filename" and "palette" (all 22 keys, each
// colour [r, g, b, a] of the stored bytes).
[[nodiscard]] nlohmann::json cached_theme_json(const CustomTheme& theme);
// Null gives none quietly; anything unreadable gives none with one warning, and the caller goes on.
[[nodiscard]] std::optional<CustomTheme> read_cached_theme(const nlohmann::json& value);

// The toolkit's style drawn from a palette: backgrounds, widget states, text, selection, links, warnings
// and shadows all take the palette's colours.
[[nodiscard]] platform::gui::Style palette_style(const Palette& palette);
// Makes the palette the context's theme: its style for its kind (dark or light), and that kind chosen.
void apply_palette(platform::gui::Context& ctx, const Palette& palette);

}  // namespace tandrel::theme
