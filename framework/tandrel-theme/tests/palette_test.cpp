#include "tandrel/theme/palette.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/log/testing.h"
#include "tandrel/theme/presets.h"

namespace tandrel::theme {
namespace {

using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;

TEST(ParseHexColor, SixOrEightDigitsAndPremultipliedAlpha) {
  struct Row {
    std::string_view text;
    std::optional<Color32> color;
  };
  const Row rows[] = {
      {"#FFFFFF", Color32{255, 255, 255, 255}},
      {"#ffffff", Color32{255, 255, 255, 255}},
      {"#00A884", Color32{0x00, 0xa8, 0x84, 255}},
      {"#00a884", Color32{0x00, 0xa8, 0x84, 255}},
      {"#ffffff80", Color32{128, 128, 128, 128}},
      {"#ff000080", Color32{128, 0, 0, 128}},
      {"#123456ff", Color32{18, 52, 86, 255}},
      {"#12345600", Color32{0, 0, 0, 0}},
      {"#00000000", Color32{0, 0, 0, 0}},
      {"#80808001", Color32{1, 1, 1, 1}},
      {"#fff", std::nullopt},
      {"#0a8", std::nullopt},
      {"ffffff", std::nullopt},
      {"#fffffff", std::nullopt},
      {"#gggggg", std::nullopt},
      {"#00a884 ", std::nullopt},
      {"#+12345", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_hex_color(row.text), row.color) << row.text;
}

TEST(ParsePaletteFile, BasesAndDerivedColours) {
  auto empty = parse_palette_file("{}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, base_palette(PaletteBase::Dark));
  EXPECT_TRUE(empty->dark);
  auto light = parse_palette_file(R"( {"base": "light"} )");
  ASSERT_TRUE(light.has_value()) << light.error();
  EXPECT_EQ(*light, base_palette(PaletteBase::Light));
  EXPECT_FALSE(light->dark);
  EXPECT_EQ(parse_palette_file("[]").value(), base_palette(PaletteBase::Dark));
  EXPECT_EQ(parse_palette_file(R"(["light", {"text": "#000000"}])").value().text, Color32::black());

  const Palette dark = base_palette(PaletteBase::Dark);
  auto window = parse_palette_file(R"({"colors": {"window": "#101010"}})").value();
  EXPECT_EQ(window.chat, Color32::from_gray(0x10));
  auto both = parse_palette_file(R"({"colors": {"window": "#101010", "chat": "#202020"}})").value();
  EXPECT_EQ(both.chat, Color32::from_gray(0x20));

  auto accent = parse_palette_file(R"({"colors": {"accent": "#ff0000"}})").value();
  EXPECT_EQ(accent.link, Color32::from_rgb(255, 0, 0));
  EXPECT_EQ(accent.read, Color32::from_rgb(255, 0, 0));
  EXPECT_EQ(accent.bubble_out, (Color32{86, 33, 39, 255}));
  EXPECT_EQ(accent.bubble_in, dark.bubble_in);

  auto surface = parse_palette_file(R"({"colors": {"surface": "#000000"}})").value();
  EXPECT_EQ(surface.bubble_in, (Color32{12, 12, 12, 255}));

  auto panel = parse_palette_file(R"({"colors": {"panel": "#123456"}})").value();
  EXPECT_EQ(panel.overlay, Color32::from_rgb(0x12, 0x34, 0x56));
  auto overlay = parse_palette_file(R"({"colors": {"panel": "#123456", "overlay": "#654321"}})").value();
  EXPECT_EQ(overlay.overlay, Color32::from_rgb(0x65, 0x43, 0x21));
}

TEST(ParsePaletteFile, EveryFaultHasItsText) {
  struct Row {
    std::string text;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  const Row rows[] = {
      {R"({"base": "Light"})", "unknown variant `Light`, expected `dark` or `light`"},
      {R"({"base": 1})", "invalid type: integer `1`, expected `dark` or `light`"},
      {R"({"base": null})", "invalid type: null, expected `dark` or `light`"},
      {R"({"colors": {"text": "#0a8"}})", "text: expected #RRGGBB or #RRGGBBAA"},
      {R"({"colors": {"text": "0a8844"}})", "text: expected #RRGGBB or #RRGGBBAA"},
      {R"({"colors": {"text": "#00a884 "}})", "text: expected #RRGGBB or #RRGGBBAA"},
      {R"({"colors": {"text": 7}})", "invalid type: integer `7`, expected a string"},
      {R"({"colors": {"dark": "#000000"}})", "unknown color: dark"},
      {R"({"colors": {"zzz": "#000000", "aaa": "nope"}})", "aaa: expected #RRGGBB or #RRGGBBAA"},
      {R"({"colors": {"zzz": "#000000", "text": "#000000"}})", "unknown color: zzz"},
      {R"({"colors": []})", "invalid type: sequence, expected a map"},
      {R"({"name": "x"})", "unknown field `name`, expected `base` or `colors`"},
      {R"({"base": "dark", "base": "light"})", "duplicate field `base`"},
      {R"(["dark", {}, 3])", "invalid length 3, expected at most 2 elements"},
      {R"("dark")", "invalid type: string \"dark\", expected struct PaletteFile"},
      {R"({"base": "dark",)", "parse error at line 1, column 17..."},
      {R"({} x)", "parse error at line 1, column 4..."},
      {"", "parse error at line 1, column 1..."},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const Row& row : rows) {
    auto got = parse_palette_file(row.text);
    ASSERT_FALSE(got.has_value()) << row.text;
    if (row.error.ends_with("...")) {
      EXPECT_TRUE(got.error().starts_with(row.error.substr(0, row.error.size() - 3))) << got.error();
    } else {
      EXPECT_EQ(got.error(), row.error) << row.text;
    }
    EXPECT_EQ(got.error().find('\n'), std::string::npos) << got.error();
  }
}

TEST(CachedTheme, RoundTripsAndIgnoresWhatItCannotRead) {
  CustomTheme theme{"Nord.json", parse_palette_file(shipped_palettes()[2].text).value()};
  theme.palette.shadow = Color32{0, 0, 0, 140};
  const nlohmann::json written = cached_theme_json(theme);
  // The settings writer keeps keys in byte order: "accent" first, "window" last.
  const auto& palette = written.at("palette");
  EXPECT_EQ(palette.begin().key(), "accent");
  EXPECT_EQ(std::prev(palette.end()).key(), "window");
  EXPECT_EQ(palette.size(), 22u);
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  EXPECT_EQ(read_cached_theme(nlohmann::json::parse(written.dump())), theme);
  // The array forms read too.
  nlohmann::json array_palette = nlohmann::json::array({theme.palette.dark});
  for (std::string_view key : color_keys()) array_palette.push_back(palette.at(std::string(key)));
  EXPECT_EQ(read_cached_theme(nlohmann::json::array({"Nord.json", array_palette})), theme);
  // Extra keys are ignored.
  nlohmann::json extra = written;
  extra["palette"]["future"] = 1;
  extra["note"] = "x";
  EXPECT_EQ(read_cached_theme(extra), theme);
  EXPECT_EQ(read_cached_theme(nullptr), std::nullopt);
  EXPECT_TRUE(sink.take().empty());

  struct Row {
    const char* what;
    nlohmann::json value;
  };
  auto without = [&](const char* key) {
    nlohmann::json v = written;
    v["palette"].erase(key);
    return v;
  };
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json v = written;
    v["palette"][key] = std::move(value);
    return v;
  };
  const Row rows[] = {
      {"no read", without("read")},
      {"no dark", without("dark")},
      {"three channels", with("text", {1, 2, 3})},
      {"a channel of 256", with("text", {1, 2, 3, 256})},
      {"a negative channel", with("text", {1, 2, 3, -1})},
      {"a fraction", with("text", {1, 2, 3, 0.5})},
      {"dark as text", with("dark", "yes")},
      {"no filename", nlohmann::json{{"palette", written.at("palette")}}},
      {"a number", 5},
      {"a short array", nlohmann::json::array({"Nord.json"})},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(read_cached_theme(row.value), std::nullopt) << row.what;
    auto logged = sink.take();
    ASSERT_EQ(logged.size(), 1u) << row.what;
    EXPECT_EQ(logged[0].level, Level::Warn);
    EXPECT_EQ(logged[0].target, "tandrel_theme");
    EXPECT_TRUE(logged[0].message.starts_with("ignoring an unreadable cached theme: ")) << logged[0].message;
  }
}

TEST(PaletteStyle, TheToolkitDrawsWithThePalettesColours) {
  const Palette p = parse_palette_file(shipped_palettes()[0].text).value();  // Catppuccin Latte, light
  const auto style = palette_style(p);
  EXPECT_FALSE(style.visuals.dark_mode);
  EXPECT_EQ(style.visuals.panel_fill, p.panel);
  EXPECT_EQ(style.visuals.widgets.inactive.bg_fill, p.surface);
  EXPECT_EQ(style.visuals.widgets.hovered.bg_fill, p.surface_hover);
  EXPECT_EQ(style.visuals.text_color(), p.text);
  EXPECT_EQ(style.visuals.hyperlink_color, p.link);
  EXPECT_EQ(style.visuals.error_fg_color, p.danger);
  platform::gui::Context ctx;
  apply_palette(ctx, p);
  EXPECT_EQ(ctx.theme(), platform::gui::Theme::Light);
  EXPECT_EQ(ctx.style().visuals.panel_fill, p.panel);
}

}  // namespace
}  // namespace tandrel::theme
