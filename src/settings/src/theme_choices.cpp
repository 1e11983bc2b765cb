#include "velmora/settings/theme_choices.h"

namespace velmora::settings {
namespace {

constexpr std::array<std::string_view, kPaletteColours> kColourNames = {
    "window",    "panel",  "surface", "surface_hover", "surface_active", "outline", "text",
    "secondary", "dim",    "accent",  "accent_hover",  "on_accent",      "danger",  "warning",
    "overlay",   "shadow", "chat",    "bubble_in",     "bubble_out",     "link",    "read"};

constexpr std::array<std::uint32_t, kChatThemeCount> kThemeColours = {
    0,        0xF5F1EB, 0xBBE4E5, 0xAED8C7, 0x7ACBA5, 0xCBDAEC, 0x66D2D5, 0x63BDCF, 0xD6D0F0, 0xCECECE,
    0xD1DABE, 0xE6E1B1, 0xFEEFA9, 0xFED297, 0xFD9A9B, 0xFD6769, 0xFB4668, 0x922040, 0xDC6E4F, 0x644D52,
    0x517E7E, 0x3190BB, 0x35558A, 0x55626F, 0x1D2326, 0x301E34, 0xECF0F1, 0xFFFEA2, 0xE7E8D2, 0x161717,
    0x0F2424, 0x12261F, 0x111E27, 0x0E2125, 0x1F1D25, 0x212121, 0x1F211C, 0x23231B, 0x262419, 0x261F17,
    0x261717, 0x260F10, 0x19050B, 0x21100C, 0x0A1D25, 0x0D1523, 0x0D0F11, 0x110B12, 0x1E1F1F, 0x23231F};

json::Read<Rgba> read_colour(const json::Value& v, std::string_view key) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "an array of four bytes", key));
  if (v.size() != 4) {
    return std::unexpected(json::ReadError(json::ReadErrc::InvalidLength, "invalid length " + std::to_string(v.size()) +
                                                                              ", expected an array of four bytes at `" +
                                                                              std::string(key) + "`"));
  }
  std::array<std::uint8_t, 4> c{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto b = json::unsigned_of(v[i], key, 255);
    if (!b) return std::unexpected(std::move(b.error()));
    c[i] = static_cast<std::uint8_t>(*b);
  }
  return Rgba{c[0], c[1], c[2], c[3]};
}

// The palette's members: the 21 colours, then `dark`.
constexpr std::array<std::string_view, kPaletteColours + 1> kPaletteKeys = {
    "window", "panel",     "surface",      "surface_hover", "surface_active", "outline", "text",    "secondary",
    "dim",    "accent",    "accent_hover", "on_accent",     "danger",         "warning", "overlay", "shadow",
    "chat",   "bubble_in", "bubble_out",   "link",          "read",           "dark"};
constexpr std::array<std::string_view, 2> kThemeKeys = {"filename", "palette"};

}  // namespace

std::span<const std::string_view> palette_colour_names() noexcept { return kColourNames; }

Rgba chat_theme_colour(ChatTheme theme, const Palette& palette) noexcept {
  const auto i = static_cast<std::size_t>(theme);
  if (i == 0 || i >= kThemeColours.size()) return palette.chat();
  const auto c = kThemeColours[i];
  return Rgba{static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c), 255};
}

Rgba wallpaper_colour(ChatTheme light, ChatTheme dark, const Palette& palette) noexcept {
  return chat_theme_colour(palette.dark ? dark : light, palette);
}

json::Read<CustomTheme> read_custom_theme(const json::Value& v) {
  auto theme = json::Fields::open(v, "struct CustomTheme", kThemeKeys);
  if (!theme) return std::unexpected(std::move(theme.error()));
  CustomTheme out;
  auto filename = theme->required(0);
  if (!filename) return std::unexpected(std::move(filename.error()));
  auto name = json::string_of(**filename, "filename");
  if (!name) return std::unexpected(std::move(name.error()));
  out.filename = std::move(*name);
  auto palette_value = theme->required(1);
  if (!palette_value) return std::unexpected(std::move(palette_value.error()));
  auto palette = json::Fields::open(**palette_value, "struct Palette", kPaletteKeys);
  if (!palette) return std::unexpected(std::move(palette.error()));
  for (std::size_t i = 0; i < kPaletteColours; ++i) {
    auto c = palette->required(i);
    if (!c) return std::unexpected(std::move(c.error()));
    auto colour = read_colour(**c, kPaletteKeys[i]);
    if (!colour) return std::unexpected(std::move(colour.error()));
    out.palette.colours[i] = *colour;
  }
  auto dark = palette->required(kPaletteColours);
  if (!dark) return std::unexpected(std::move(dark.error()));
  auto flag = json::bool_of(**dark, "dark");
  if (!flag) return std::unexpected(std::move(flag.error()));
  out.palette.dark = *flag;
  return out;
}

json::Write<json::Value> custom_theme_value(const CustomTheme& theme) {
  auto name = json::text_value(theme.filename);
  if (!name) return std::unexpected(name.error());
  json::Value palette = json::Value::object();
  for (std::size_t i = 0; i < kPaletteColours; ++i) {
    const auto& c = theme.palette.colours[i];
    palette[std::string(kColourNames[i])] = json::Value::array({c.r, c.g, c.b, c.a});
  }
  palette["dark"] = theme.palette.dark;
  json::Value out = json::Value::object();
  out["filename"] = std::move(*name);
  out["palette"] = std::move(palette);
  return out;
}

}  // namespace velmora::settings
