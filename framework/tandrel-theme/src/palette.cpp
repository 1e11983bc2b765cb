#include "tandrel/theme/palette.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tandrel::theme {
namespace {

using platform::gui::Color32;

std::optional<std::uint8_t> hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// channel × alpha / 255 to the nearest integer, in integers only.
std::uint8_t premultiply(std::uint8_t channel, std::uint8_t alpha) noexcept {
  const std::uint32_t t = std::uint32_t{channel} * alpha;
  return static_cast<std::uint8_t>((t + ((t + 128) >> 8) + 128) >> 8);
}

PaletteError missing() { return PaletteError(PaletteError::Kind::MissingValue); }

}  // namespace

std::string PaletteError::message() const {
  switch (kind_) {
    case Kind::TooLarge:
      return fmt::format("palette file is larger than {} KiB", kPaletteFileLimit / 1024);
    case Kind::NotJson:
      return "palette file is not JSON";
    case Kind::NotAnObject:
      return "palette file is not a JSON object";
    case Kind::UnknownField:
      return fmt::format("unknown field `{}`, expected `base` or `colors`", detail_);
    case Kind::MissingValue:
      return "value is missing";
    case Kind::InvalidBase:
      return fmt::format("unknown base `{}`, expected `dark` or `light`", detail_);
    case Kind::InvalidColor:
      return fmt::format("invalid colour for `{}`", detail_);
  }
  return "invalid palette file";
}

std::optional<Color32> parse_hex_color(std::string_view text) noexcept {
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
  std::uint8_t channel[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const auto high = hex_digit(text[i + 1]);
    const auto low = hex_digit(text[i + 2]);
    if (!high || !low) return std::nullopt;
    channel[i / 2] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  const std::uint8_t a = channel[3];
  if (a == 0) return Color32::transparent();
  if (a == 255) return Color32::from_rgb(channel[0], channel[1], channel[2]);
  return Color32::from_rgba_premultiplied(premultiply(channel[0], a), premultiply(channel[1], a),
                                          premultiply(channel[2], a), a);
}

std::expected<PaletteFile, PaletteError> read_palette_file(std::string_view text) {
  if (text.size() > kPaletteFileLimit) return std::unexpected(PaletteError(PaletteError::Kind::TooLarge));
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(PaletteError(PaletteError::Kind::NotJson));
  if (!doc.is_object()) return std::unexpected(PaletteError(PaletteError::Kind::NotAnObject));
  for (const auto& item : doc.items()) {
    if (item.key() != "base" && item.key() != "colors")
      return std::unexpected(PaletteError(PaletteError::Kind::UnknownField, item.key()));
  }
  PaletteFile out;
  const auto base = doc.find("base");
  if (base == doc.end() || base->is_null()) return std::unexpected(missing());
  const std::string* base_text = base->get_ptr<const std::string*>();
  if (base_text && *base_text == "dark") {
    out.base = PaletteBase::Dark;
  } else if (base_text && *base_text == "light") {
    out.base = PaletteBase::Light;
  } else {
    return std::unexpected(PaletteError(PaletteError::Kind::InvalidBase, base_text ? *base_text : base->dump()));
  }
  const auto colors = doc.find("colors");
  if (colors == doc.end() || colors->is_null()) return std::unexpected(missing());
  if (!colors->is_object()) return std::unexpected(PaletteError(PaletteError::Kind::InvalidColor, "colors"));
  for (const auto& item : colors->items()) {
    if (item.value().is_null()) return std::unexpected(missing());
    const std::string* color_text = item.value().get_ptr<const std::string*>();
    auto color = color_text ? parse_hex_color(*color_text) : std::nullopt;
    if (!color) return std::unexpected(PaletteError(PaletteError::Kind::InvalidColor, item.key()));
    out.colors.emplace(item.key(), *color);
  }
  return out;
}

}  // namespace tandrel::theme
