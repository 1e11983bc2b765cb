#include "tandrel/theme/palette.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::theme {
namespace {

using platform::gui::Color32;

TEST(ParseHexColor, SixOrEightDigitsAndPremultipliedAlpha) {
  struct Row {
    std::string_view text;
    std::optional<Color32> color;
  };
  const Row rows[] = {
      {"#FF0000", Color32{255, 0, 0, 255}},
      {"#aBcDeF", Color32{0xab, 0xcd, 0xef, 255}},
      {"#abcdefff", Color32{0xab, 0xcd, 0xef, 255}},
      {"#ff000080", Color32{128, 0, 0, 128}},
      {"#80808001", Color32{1, 1, 1, 1}},
      {"#ffffff7f", Color32{127, 127, 127, 127}},
      {"#12345600", Color32{0, 0, 0, 0}},
      {"123456", std::nullopt},
      {"#12345", std::nullopt},
      {"#1234567", std::nullopt},
      {"#123456789", std::nullopt},
      {"#12345g", std::nullopt},
      {"#+12345", std::nullopt},
      {"# 12345", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_hex_color(row.text), row.color) << row.text;
}

TEST(ReadPaletteFile, AFileOfTheShippedShape) {
  auto got = read_palette_file(R"({
  "base": "light",
  "colors": {
    "window": "#eff1f5",
    "accent": "#1e66f580"
  }
}
)");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->base, PaletteBase::Light);
  ASSERT_EQ(got->colors.size(), 2u);
  EXPECT_EQ(got->colors.at("window"), (Color32{0xef, 0xf1, 0xf5, 255}));
  EXPECT_EQ(got->colors.at("accent"), *parse_hex_color("#1e66f580"));
}

TEST(ReadPaletteFile, EveryRefusalHasItsText) {
  struct Row {
    std::string text;
    PaletteError::Kind kind;
    std::string message;
  };
  const Row rows[] = {
      {R"({"base":"dark"})", PaletteError::Kind::MissingValue, "value is missing"},
      {R"({"colors":{}})", PaletteError::Kind::MissingValue, "value is missing"},
      {R"({"base":null,"colors":{}})", PaletteError::Kind::MissingValue, "value is missing"},
      {R"({"base":"dark","colors":{"text":null}})", PaletteError::Kind::MissingValue, "value is missing"},
      {R"({"base":"dark","colors":{},"name":"x"})", PaletteError::Kind::UnknownField,
       "unknown field `name`, expected `base` or `colors`"},
      {R"({"Base":"dark","colors":{}})", PaletteError::Kind::UnknownField,
       "unknown field `Base`, expected `base` or `colors`"},
      {R"({"base":"Dark","colors":{}})", PaletteError::Kind::InvalidBase,
       "unknown base `Dark`, expected `dark` or `light`"},
      {R"({"base":1,"colors":{}})", PaletteError::Kind::InvalidBase, "unknown base `1`, expected `dark` or `light`"},
      {R"({"base":"dark","colors":{"text":"#12"}})", PaletteError::Kind::InvalidColor, "invalid colour for `text`"},
      {R"({"base":"dark","colors":{"text":7}})", PaletteError::Kind::InvalidColor, "invalid colour for `text`"},
      {R"({"base":"dark","colors":[]})", PaletteError::Kind::InvalidColor, "invalid colour for `colors`"},
      {R"(["dark"])", PaletteError::Kind::NotAnObject, "palette file is not a JSON object"},
      {R"({"base":"dark",)", PaletteError::Kind::NotJson, "palette file is not JSON"},
      {"", PaletteError::Kind::NotJson, "palette file is not JSON"},
  };
  for (const Row& row : rows) {
    auto got = read_palette_file(row.text);
    ASSERT_FALSE(got.has_value()) << row.text;
    EXPECT_EQ(got.error().kind(), row.kind) << row.text;
    EXPECT_EQ(got.error().message(), row.message) << row.text;
  }
}

TEST(ReadPaletteFile, TheSizeLimitComesBeforeParsing) {
  std::string body = R"({"base":"dark","colors":{}})";
  std::string at_limit = body + std::string(kPaletteFileLimit - body.size(), ' ');
  EXPECT_TRUE(read_palette_file(at_limit).has_value());
  auto over = read_palette_file(at_limit + " ");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), PaletteError::Kind::TooLarge);
  EXPECT_EQ(over.error().message(), "palette file is larger than 64 KiB");
}

}  // namespace
}  // namespace tandrel::theme
