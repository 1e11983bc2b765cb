#include "tandrel/theme/palette.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace tandrel::theme {
namespace {

using Json = nlohmann::json;

constexpr Color32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color32::from_rgb(r, g, b); }

struct Field {
  std::string_view key;
  Color32 Palette::*member;
};

constexpr std::array<Field, 21> kFields{{
    {"window", &Palette::window},
    {"panel", &Palette::panel},
    {"surface", &Palette::surface},
    {"surface_hover", &Palette::surface_hover},
    {"surface_active", &Palette::surface_active},
    {"outline", &Palette::outline},
    {"text", &Palette::text},
    {"secondary", &Palette::secondary},
    {"dim", &Palette::dim},
    {"accent", &Palette::accent},
    {"accent_hover", &Palette::accent_hover},
    {"on_accent", &Palette::on_accent},
    {"danger", &Palette::danger},
    {"warning", &Palette::warning},
    {"overlay", &Palette::overlay},
    {"shadow", &Palette::shadow},
    {"chat", &Palette::chat},
    {"bubble_in", &Palette::bubble_in},
    {"bubble_out", &Palette::bubble_out},
    {"link", &Palette::link},
    {"read", &Palette::read},
}};

constexpr std::array<std::string_view, 21> kKeys = [] {
  std::array<std::string_view, 21> keys{};
  for (std::size_t i = 0; i < kFields.size(); ++i) keys[i] = kFields[i].key;
  return keys;
}();

Palette make(bool dark, std::array<Color32, 21> colours) {
  Palette p;
  p.dark = dark;
  for (std::size_t i = 0; i < kFields.size(); ++i) p.*kFields[i].member = colours[i];
  return p;
}

const Palette kDark =
    make(true, {
                   rgb(0x0b, 0x14, 0x1a), rgb(0x11, 0x1b, 0x21), rgb(0x20, 0x2c, 0x33), rgb(0x2a, 0x39, 0x42),
                   rgb(0x35, 0x44, 0x4d), rgb(0x22, 0x2d, 0x34), rgb(0xe9, 0xed, 0xef), rgb(0x97, 0xa5, 0xae),
                   rgb(0x8a, 0x98, 0x9f), rgb(0x00, 0xa8, 0x84), rgb(0x06, 0xcf, 0x9c), rgb(0x0b, 0x14, 0x1a),
                   rgb(0xf1, 0x5c, 0x6d), rgb(0xff, 0xd2, 0x79), rgb(0x23, 0x31, 0x38), Color32{0, 0, 0, 140},
                   rgb(0x0b, 0x14, 0x1a), rgb(0x20, 0x2c, 0x33), rgb(0x00, 0x5c, 0x4b), rgb(0x53, 0xbd, 0xeb),
                   rgb(0x53, 0xbd, 0xeb),
               });
const Palette kLight =
    make(false, {
                    rgb(0xf0, 0xf2, 0xf5), rgb(0xff, 0xff, 0xff), rgb(0xf0, 0xf2, 0xf5), rgb(0xe6, 0xe9, 0xec),
                    rgb(0xd9, 0xdd, 0xe1), rgb(0xe9, 0xed, 0xef), rgb(0x11, 0x1b, 0x21), rgb(0x51, 0x5f, 0x67),
                    rgb(0x63, 0x6b, 0x72), rgb(0x00, 0x80, 0x69), rgb(0x00, 0x6e, 0x5a), rgb(0xff, 0xff, 0xff),
                    rgb(0xea, 0x00, 0x38), rgb(0xa0, 0x6b, 0x00), rgb(0xff, 0xff, 0xff), Color32{0, 0, 0, 50},
                    rgb(0xef, 0xea, 0xe2), rgb(0xff, 0xff, 0xff), rgb(0xd9, 0xfd, 0xd3), rgb(0x02, 0x7e, 0xb5),
                    rgb(0x02, 0x7e, 0xb5),
                });

std::optional<std::uint8_t> hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// channel x alpha / 255 to the nearest integer, in integers only.
std::uint8_t premultiply(std::uint8_t channel, std::uint8_t alpha) noexcept {
  const std::uint32_t t = std::uint32_t{channel} * alpha;
  return static_cast<std::uint8_t>((t + ((t + 128) >> 8) + 128) >> 8);
}

// Each stored byte separately, alpha included, rounded half up in single precision and clamped.
Color32 mix(Color32 a, float wa, Color32 b, float wb) {
  auto one = [&](std::uint8_t x, std::uint8_t y) {
    const float v = wa * float(x) + wb * float(y) + 0.5f;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  };
  return Color32::from_rgba_premultiplied(one(a.r, b.r), one(a.g, b.g), one(a.b, b.b), one(a.a, b.a));
}

std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_name(v), expected);
}

constexpr std::uint32_t kMaxDepth = 128;

// Parses with the checks the document tree cannot do afterwards: a key given twice at the top level, and
// nesting beyond the usual depth.
std::expected<Json, std::string> parse_json(std::string_view bytes) {
  std::optional<std::string> fault;
  std::set<std::string, std::less<>> top_keys;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (fault) return false;
    if (depth > int(kMaxDepth)) {
      fault = "recursion limit exceeded";
      return false;
    }
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!top_keys.insert(key).second) fault = fmt::format("duplicate field `{}`", key);
    }
    return true;
  };
  try {
    Json doc = Json::parse(bytes.begin(), bytes.end(), check, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (fault) return std::unexpected(*fault);
    return doc;
  } catch (const Json::exception& e) {
    if (fault) return std::unexpected(*fault);
    std::string_view what = e.what();
    // The library's own prefix ("[json.exception.parse_error.101] ") says nothing to a user.
    if (const auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return std::unexpected(std::string(what));
  }
}

std::expected<PaletteBase, std::string> read_base(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "`dark` or `light`"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "dark") return PaletteBase::Dark;
  if (s == "light") return PaletteBase::Light;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `dark` or `light`", s));
}

std::expected<std::uint8_t, std::string> read_byte(const Json& v) {
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, "u8"));
  if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 255
                             : (v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255))
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", v.dump()));
  return static_cast<std::uint8_t>(v.get<std::int64_t>());
}

std::expected<Color32, std::string> read_stored_color(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "an array of 4 bytes"));
  if (v.size() != 4) return std::unexpected(fmt::format("invalid length {}, expected an array of 4 bytes", v.size()));
  std::uint8_t c[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto b = read_byte(v[i]);
    if (!b) return std::unexpected(b.error());
    c[i] = *b;
  }
  return Color32::from_rgba_premultiplied(c[0], c[1], c[2], c[3]);
}

std::expected<Palette, std::string> read_stored_palette(const Json& v) {
  Palette p;
  if (v.is_array()) {
    if (v.size() != 22) return std::unexpected(fmt::format("invalid length {}, expected 22 elements", v.size()));
    if (!v[0].is_boolean()) return std::unexpected(invalid_type(v[0], "a boolean"));
    p.dark = v[0].get<bool>();
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto c = read_stored_color(v[i + 1]);
      if (!c) return std::unexpected(c.error());
      p.*kFields[i].member = *c;
    }
    return p;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Palette"));
  const auto dark = v.find("dark");
  if (dark == v.end()) return std::unexpected("missing field `dark`");
  if (!dark->is_boolean()) return std::unexpected(invalid_type(*dark, "a boolean"));
  p.dark = dark->get<bool>();
  for (const Field& f : kFields) {
    const auto it = v.find(f.key);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", f.key));
    auto c = read_stored_color(*it);
    if (!c) return std::unexpected(fmt::format("{}: {}", f.key, c.error()));
    p.*f.member = *c;
  }
  return p;
}

std::expected<CustomTheme, std::string> read_stored_theme(const Json& v) {
  const Json* name = nullptr;
  const Json* palette = nullptr;
  if (v.is_array()) {
    if (v.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected 2 elements", v.size()));
    name = &v[0];
    palette = &v[1];
  } else if (v.is_object()) {
    const auto n = v.find("filename");
    if (n == v.end()) return std::unexpected("missing field `filename`");
    const auto p = v.find("palette");
    if (p == v.end()) return std::unexpected("missing field `palette`");
    name = &*n;
    palette = &*p;
  } else {
    return std::unexpected(invalid_type(v, "struct CustomTheme"));
  }
  if (!name->is_string()) return std::unexpected(invalid_type(*name, "a string"));
  auto p = read_stored_palette(*palette);
  if (!p) return std::unexpected(p.error());
  return CustomTheme{name->get<std::string>(), *p};
}

}  // namespace

bool Palette::set_color(std::string_view key, Color32 colour) {
  for (const Field& f : kFields) {
    if (f.key == key) {
      this->*f.member = colour;
      return true;
    }
  }
  return false;
}

std::optional<Color32> Palette::color(std::string_view key) const {
  for (const Field& f : kFields) {
    if (f.key == key) return this->*f.member;
  }
  return std::nullopt;
}

void Palette::derive_unset(const std::set<std::string, std::less<>>& given) {
  auto rule = [&](std::string_view target, std::string_view source, Color32 value) {
    if (given.contains(source) && !given.contains(target)) set_color(target, value);
  };
  rule("chat", "window", window);
  rule("bubble_in", "surface", mix(surface, 0.95f, text, 0.05f));
  rule("bubble_out", "accent", mix(surface, 0.76f, accent, 0.24f));
  rule("link", "accent", accent);
  rule("read", "accent", accent);
  rule("overlay", "panel", panel);
}

std::span<const std::string_view> color_keys() { return kKeys; }

const Palette& base_palette(PaletteBase base) { return base == PaletteBase::Light ? kLight : kDark; }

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

std::expected<Palette, std::string> parse_palette_file(std::string_view bytes) {
  auto doc = parse_json(bytes);
  if (!doc) return std::unexpected(doc.error());
  const Json* base = nullptr;
  const Json* colors = nullptr;
  if (doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      if (key == "base") {
        base = &value;
      } else if (key == "colors") {
        colors = &value;
      } else {
        return std::unexpected(fmt::format("unknown field `{}`, expected `base` or `colors`", key));
      }
    }
  } else if (doc->is_array()) {
    if (doc->size() > 2)
      return std::unexpected(fmt::format("invalid length {}, expected at most 2 elements", doc->size()));
    if (doc->size() > 0) base = &(*doc)[0];
    if (doc->size() > 1) colors = &(*doc)[1];
  } else {
    return std::unexpected(invalid_type(*doc, "struct PaletteFile"));
  }
  PaletteBase which = PaletteBase::Dark;
  if (base != nullptr) {
    auto b = read_base(*base);
    if (!b) return std::unexpected(b.error());
    which = *b;
  }
  Palette p = base_palette(which);
  std::set<std::string, std::less<>> given;
  if (colors != nullptr) {
    if (!colors->is_object()) return std::unexpected(invalid_type(*colors, "a map"));
    // The document's objects keep their keys in byte order: the first faulty key in that order is reported.
    for (const auto& [key, value] : colors->items()) {
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      const auto colour = parse_hex_color(value.get_ref<const std::string&>());
      if (!colour) return std::unexpected(fmt::format("{}: expected #RRGGBB or #RRGGBBAA", key));
      if (!p.set_color(key, *colour)) return std::unexpected(fmt::format("unknown color: {}", key));
      given.insert(key);
    }
  }
  p.derive_unset(given);
  return p;
}

nlohmann::json cached_theme_json(const CustomTheme& theme) {
  Json palette = Json::object();
  palette["dark"] = theme.palette.dark;
  for (const Field& f : kFields) {
    const Color32 c = theme.palette.*f.member;
    palette[std::string(f.key)] = Json::array({c.r, c.g, c.b, c.a});
  }
  return Json{{"filename", theme.filename}, {"palette", std::move(palette)}};
}

std::optional<CustomTheme> read_cached_theme(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  auto theme = read_stored_theme(value);
  if (!theme) {
    platform::log::warn("tandrel_theme", "ignoring an unreadable cached theme: {}", theme.error());
    return std::nullopt;
  }
  return *theme;
}

platform::gui::Style palette_style(const Palette& p) {
  using platform::gui::Stroke;
  platform::gui::Style s = p.dark ? platform::gui::Style::dark() : platform::gui::Style::light();
  platform::gui::Visuals& v = s.visuals;
  v.dark_mode = p.dark;
  auto look = [](platform::gui::WidgetVisuals& w, Color32 bg, Stroke bg_stroke, Stroke fg) {
    w.bg_fill = w.weak_bg_fill = bg;
    w.bg_stroke = bg_stroke;
    w.fg_stroke = fg;
  };
  look(v.widgets.noninteractive, p.panel, {1, p.outline}, {1, p.text});
  look(v.widgets.inactive, p.surface, {}, {1, p.text});
  look(v.widgets.hovered, p.surface_hover, {1, p.outline}, {1.5f, p.text});
  look(v.widgets.active, p.surface_active, {1, p.accent}, {2, p.text});
  look(v.widgets.open, p.surface_active, {1, p.outline}, {1, p.text});
  v.weak_text_color = p.dim;
  v.selection = {p.accent.gamma_multiply(0.4f), {1, p.accent}};
  v.hyperlink_color = p.link;
  v.faint_bg_color = p.surface;
  v.extreme_bg_color = p.window;
  v.code_bg_color = p.surface;
  v.warn_fg_color = p.warning;
  v.error_fg_color = p.danger;
  v.window_fill = p.overlay;
  v.window_stroke = {1, p.outline};
  v.window_shadow.color = p.shadow;
  v.popup_shadow.color = p.shadow;
  v.panel_fill = p.panel;
  v.text_cursor.stroke = {2, p.accent};
  return s;
}

void apply_palette(platform::gui::Context& ctx, const Palette& palette) {
  ctx.set_style_of(palette.dark ? platform::gui::Theme::Dark : platform::gui::Theme::Light, palette_style(palette));
  ctx.set_theme_preference(palette.dark ? platform::gui::ThemePreference::Dark : platform::gui::ThemePreference::Light);
}

}  // namespace tandrel::theme
