#include "velmora/settings/enums.h"

#include <gtest/gtest.h>

#include "velmora/settings/theme_choices.h"

namespace velmora::settings {
namespace {

json::Value parse(std::string_view text) { return json::parse_strict(text).value(); }

template <typename E>
std::optional<int> read_text(std::string_view text, json::EnumForm form = json::EnumForm::Text) {
  auto r = read_enum<E>(parse(text), "k", form);
  if (!r) return std::nullopt;
  return static_cast<int>(*r);
}

TEST(StoredEnums, NamesMatchExactly) {
  struct Case {
    std::string_view json;
    std::optional<int> language, appearance, call, media, theme;
  };
  const Case cases[] = {
      {R"("pt-BR")", 1, {}, {}, {}, {}},
      {R"("zh-Hant")", 8, {}, {}, {}, {}},
      {R"("pt-br")", {}, {}, {}, {}, {}},
      {R"("EN")", {}, {}, {}, {}, {}},
      {R"("zh")", {}, {}, {}, {}, {}},
      {R"("messages")", {}, 3, {}, {}, {}},
      {R"("Messages")", {}, {}, {}, {}, {}},
      {R"("no_answer")", {}, {}, 7, {}, {}},
      {R"("no answer")", {}, {}, {}, {}, {}},
      {R"("photo")", {}, {}, {}, 0, {}},
      {R"("seal_brown")", {}, {}, {}, {}, 41},
      {R"("seal_brown_darker")", {}, {}, {}, {}, 42},
      {R"("seal_brown_light")", {}, {}, {}, {}, 43},
      {R"("seal_brown_darke")", {}, {}, {}, {}, {}},
      {R"("tusk")", {}, {}, {}, {}, 11},
      {R"("maire_two")", {}, {}, {}, {}, 49},
      {R"({"dark":null})", {}, 0, {}, {}, {}},
      {R"({"dark":{}})", {}, {}, {}, {}, {}},
      {R"(5)", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text<Language>(c.json), c.language) << c.json;
    EXPECT_EQ(read_text<Appearance>(c.json), c.appearance) << c.json;
    EXPECT_EQ(read_text<CallStatus>(c.json), c.call) << c.json;
    EXPECT_EQ(read_text<MediaKind>(c.json), c.media) << c.json;
    EXPECT_EQ(read_text<ChatTheme>(c.json), c.theme) << c.json;
  }
}

TEST(StoredEnums, ParsedFormsTakeAnEmptyObjectAndNameTheirErrors) {
  EXPECT_EQ(read_text<CallStatus>(R"({"busy":null})", json::EnumForm::Parsed), 5);
  EXPECT_EQ(read_text<CallStatus>(R"({"busy":{}})", json::EnumForm::Parsed), 5);
  auto two = read_enum<CallStatus>(parse(R"({"busy":null,"missed":null})"), "status", json::EnumForm::Parsed);
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("map with a single key"), std::string::npos);
  auto number = read_enum<CallStatus>(parse("5"), "status", json::EnumForm::Parsed);
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message().find("string or map"), std::string::npos);
  auto unknown = read_enum<MediaKind>(parse(R"("image")"), "once", json::EnumForm::Parsed);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), json::ReadErrc::UnknownVariant);
  EXPECT_NE(unknown.error().message().find("`photo`, `video`, `voice` or `audio`"), std::string::npos);
}

TEST(StoredEnums, NotificationSoundsReadTheirOldNamesAndWriteTheNewOnes) {
  struct Case {
    std::string_view json;
    std::optional<std::string> written;  // none: refused
  };
  const Case cases[] = {
      {R"("chime")", R"("receive")"},  {R"("ripple")", R"("alert")"},
      {R"("system")", R"("system")"},  {R"({"none":null})", R"("none")"},
      {R"({"none":0})", std::nullopt}, {R"({"custom":"/s/a.ogg"})", R"({"custom":"/s/a.ogg"})"},
      {R"("custom")", std::nullopt},   {R"({"custom":1})", std::nullopt},
      {R"("Receive")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_notification_sound(c.json);
    ASSERT_EQ(r.has_value(), c.written.has_value()) << c.json;
    if (r) {
      EXPECT_EQ(notification_sound_value(*r)->dump(), *c.written) << c.json;
    }
  }
  auto unknown = parse_notification_sound(R"("bell")");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("`chime`, `receive`, `alert`, `ripple`, `system`, `none` or `custom`"),
            std::string::npos);
  EXPECT_FALSE(parse_notification_sound(R"("none" x)"));
  EXPECT_EQ(notification_sound_value({NotificationSound::Kind::Custom, std::string("\xff")}).error(),
            json::WriteErrc::PathNotUtf8);
}

TEST(ThemeChoices, WallpaperColoursFollowThePaletteInUse) {
  Palette light;
  light.colours[16] = {1, 2, 3, 255};
  Palette dark = light;
  dark.dark = true;
  dark.colours[16] = {9, 9, 9, 255};
  EXPECT_EQ(wallpaper_colour(ChatTheme{0}, ChatTheme{0}, light), (Rgba{1, 2, 3, 255}));
  EXPECT_EQ(wallpaper_colour(ChatTheme{0}, ChatTheme{0}, dark), (Rgba{9, 9, 9, 255}));
  EXPECT_EQ(wallpaper_colour(ChatTheme{1}, ChatTheme{29}, light), (Rgba{0xF5, 0xF1, 0xEB, 255}));
  EXPECT_EQ(wallpaper_colour(ChatTheme{1}, ChatTheme{29}, dark), (Rgba{0x16, 0x17, 0x17, 255}));
  EXPECT_EQ(chat_theme_colour(ChatTheme{49}, light), (Rgba{0x23, 0x23, 0x1F, 255}));
}

TEST(ThemeChoices, CachedThemesRoundTripAndRefuseBadColours) {
  CustomTheme theme{"Nord.json", {}};
  for (std::size_t i = 0; i < kPaletteColours; ++i) {
    theme.palette.colours[i] = {static_cast<std::uint8_t>(i), 2, static_cast<std::uint8_t>(255 - i), 200};
  }
  theme.palette.dark = true;
  auto value = custom_theme_value(theme).value();
  EXPECT_EQ(read_custom_theme(json::parse_strict(value.dump()).value()).value(), theme);
  for (std::string_view bad : {"[1,2,3]", "[1,2,3,4,5]", "[1,2,3,256]", "\"#fff\""}) {
    auto broken = value;
    broken["palette"]["accent"] = json::parse_strict(bad).value();
    EXPECT_FALSE(read_custom_theme(broken)) << bad;
  }
}

}  // namespace
}  // namespace velmora::settings
