// Building the toolkit's font definitions from a setup, with the machine's fonts given or found.
#include "tandrel/fonts/fonts.h"

#include <gtest/gtest.h>

#include "platform/gui/text/fonts.h"
#include "test_folders.h"

namespace tandrel::fonts {
namespace {

using platform::gui::FontData;
using platform::gui::FontDefinitions;
using platform::gui::FontFamily;
using platform::gui::font_tag;

FontData file(const std::filesystem::path& p) { return *FontData::from_file(p.string()); }

// A toolkit default set of two proportional and one monospace font.
FontDefinitions toolkit() {
  FontDefinitions d = FontDefinitions::empty();
  d.font_data["noto-sans"] = file(testing::kNoto / "NotoSans-Regular.ttf");
  d.font_data["dejavu-sans"] = file(testing::kDejaVu / "DejaVuSans.ttf");
  d.font_data["dejavu-sans-mono"] = file(testing::kDejaVu / "DejaVuSansMono.ttf");
  d.families[FontFamily::proportional()] = {"noto-sans", "dejavu-sans"};
  d.families[FontFamily::monospace()] = {"dejavu-sans-mono"};
  return d;
}

std::vector<FallbackFace> three_fallbacks() {
  return {{"fallback-arabic", file(testing::kNoto / "NotoSansArabic-Regular.ttf"), 1.1f, 0.02f},
          {"fallback-hebrew", file(testing::kNoto / "NotoSansHebrew-Regular.ttf"), 1.0f, 0.064f},
          {"fallback-thai", file(testing::kNoto / "NotoSansThai-Regular.ttf"), 1.0f, -0.01f}};
}

std::optional<SystemInterfaceFont> dejavu_interface() {
  SystemInterfaceFont f;
  f.family = "DejaVu Sans";
  for (FontWeight w : kFontWeights) {
    f.faces[size_t(w)].data = file(testing::kDejaVu / (w >= FontWeight::Semibold ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf"));
  }
  return f;
}

struct Machine {
  std::optional<SystemInterfaceFont> interface_font;
  std::vector<FallbackFace> fallbacks;
  SystemFonts fonts() const { return {&interface_font, &fallbacks, toolkit()}; }
};

const std::vector<std::string>& family(const FontDefinitions& d, const FontFamily& f) { return d.families.at(f); }

float wght(const FontData& d) {
  for (auto [t, v] : d.variations) {
    if (t == font_tag("wght")) return v;
  }
  return -1;
}

TEST(FontInstall, BuiltInInterAtFourWeightsUnlessTheSystemFontIsAskedFor) {
  Machine m{dejavu_interface(), {}};
  for (bool ask : {false, true}) {
    FontSetup setup;
    setup.use_system_interface_font = ask;
    Machine nothing{std::nullopt, {}};
    // Asked for but nothing found behaves as not asked for.
    auto defs = install(setup, ask ? nothing.fonts() : m.fonts());
    for (FontWeight w : kFontWeights) {
      const FontData& d = defs.font_data.at(std::string(font_name(w)));
      EXPECT_EQ(d.bytes().data(), builtin_inter().data());
      EXPECT_EQ(wght(d), target_weight(w));
    }
  }
  FontSetup setup;
  setup.use_system_interface_font = true;
  auto defs = install(setup, m.fonts());
  EXPECT_EQ(defs.font_data.at("inter").bytes().data(), m.interface_font->faces[0].data.bytes().data());
  EXPECT_EQ(defs.font_data.at("inter-bold").bytes().data(), m.interface_font->faces[3].data.bytes().data());
}

TEST(FontInstall, FamiliesWithExtrasMonospaceChoicesAndWeights) {
  Machine m;
  FontSetup setup;
  setup.extra_fonts = {{"A", file(testing::kDejaVu / "DejaVuSerif.ttf")}, {"B", file(testing::kDejaVu / "DejaVuSans-Bold.ttf")}};
  auto defs = install(setup, m.fonts());
  EXPECT_EQ(family(defs, FontFamily::proportional()),
            (std::vector<std::string>{"inter", "A", "B", "noto-sans", "dejavu-sans"}));
  EXPECT_EQ(family(defs, FontFamily::monospace()), (std::vector<std::string>{"dejavu-sans-mono", "A", "B"}));
  EXPECT_EQ(family(defs, FontFamily::named("inter-semibold")),
            (std::vector<std::string>{"inter-semibold", "A", "B", "noto-sans", "dejavu-sans"}));

  setup.monospace.kind = MonospaceChoice::Kind::Interface;
  defs = install(setup, m.fonts());
  EXPECT_EQ(family(defs, FontFamily::monospace()), (std::vector<std::string>{"inter", "A", "B", "dejavu-sans-mono"}));

  setup.monospace = {MonospaceChoice::Kind::Custom, "code", file(testing::kDejaVu / "DejaVuSansMono-Bold.ttf")};
  defs = install(setup, m.fonts());
  EXPECT_EQ(family(defs, FontFamily::monospace()).front(), "code");
  EXPECT_TRUE(defs.font_data.contains("code"));

  FontSetup bold_only;
  bold_only.weights = {FontWeight::Bold};
  defs = install(bold_only, m.fonts());
  EXPECT_TRUE(defs.font_data.contains("inter"));
  EXPECT_TRUE(defs.families.contains(FontFamily::named("inter-bold")));
  EXPECT_FALSE(defs.families.contains(FontFamily::named("inter-medium")));
  EXPECT_FALSE(defs.font_data.contains("inter-semibold"));
}

TEST(FontInstall, FallbacksEndEveryFamilyWithTheirCorrections) {
  Machine m{dejavu_interface(), three_fallbacks()};
  FontSetup setup;
  setup.use_system_interface_font = true;
  auto defs = install(setup, m.fonts());
  const std::vector<std::string> tail{"fallback-arabic", "fallback-hebrew", "fallback-thai"};
  for (const auto& [fam, list] : defs.families) {
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(list.end() - 3, list.end()), tail);
  }
  EXPECT_EQ(defs.families.size(), 5u);
  const auto& regular = m.interface_font->faces[0].data;
  float offset = *system::face_centre(regular.bytes(), regular.index) - kInterCentre;
  const FontData& hebrew = defs.font_data.at("fallback-hebrew");
  EXPECT_FLOAT_EQ(hebrew.tweak.y_offset_factor, 0.064f + offset);
  EXPECT_FLOAT_EQ(defs.font_data.at("fallback-arabic").tweak.scale, 1.1f);
  EXPECT_TRUE(hebrew.variations.empty());

  setup.system_fallbacks = false;
  defs = install(setup, m.fonts());
  EXPECT_FALSE(defs.font_data.contains("fallback-hebrew"));
}

TEST(FontInstall, LocalFacesLeadTheirWeightsAndRecentreTheFallbacks) {
  Machine m{std::nullopt, three_fallbacks()};
  FontSetup setup;
  std::array<FontData, 4> local;
  for (auto& d : local) d = file(testing::kDejaVu / "DejaVuSerif.ttf");
  setup.local_faces = local;
  setup.local_centre = 0.40f;
  auto defs = install(setup, m.fonts());
  for (FontWeight w : kFontWeights) {
    const auto& list = family(defs, weight_family(w));
    EXPECT_EQ(list.front(), "tandrel-local-" + std::string(font_name(w)));
    EXPECT_EQ(std::vector<std::string>(list.end() - 3, list.end()),
              (std::vector<std::string>{"tandrel-local-fallback-arabic", "tandrel-local-fallback-hebrew",
                                        "tandrel-local-fallback-thai"}));
  }
  const auto& mono = family(defs, FontFamily::monospace());
  EXPECT_EQ(mono.back(), "fallback-thai");
  EXPECT_NEAR(defs.font_data.at("tandrel-local-fallback-hebrew").tweak.y_offset_factor, 0.100f, 0.0005f);
}

TEST(FontInstall, WeightedFonts) {
  EXPECT_EQ(weighted_font(FontWeight::Medium, 13), (platform::gui::FontId{13, FontFamily::named("inter-medium")}));
  EXPECT_EQ(weighted_font(FontWeight::Regular, 13), platform::gui::FontId::proportional(13));
  EXPECT_EQ(weighted_font(FontWeight::Bold, 9).family, FontFamily::named("inter-bold"));
}

// With the machine's fallbacks, text in every common script finds a font in each interface family.
TEST(FontInstall, EveryCommonScriptFindsAFont) {
  FontSetup setup;
  platform::gui::Fonts fonts(install(setup));
  struct Script {
    const char* name;
    char32_t sample;
  };
  const Script scripts[] = {{"Latin", U'g'},        {"Latin accent", U'\u0119'}, {"Cyrillic", U'\u0416'},
                            {"Greek", U'\u03A9'},   {"Arabic", U'\u0647'},       {"Hebrew", U'\u05D0'},
                            {"Devanagari", U'\u0915'}, {"Thai", U'\u0E01'},      {"CJK", U'\u4E2D'},
                            {"Kana", U'\u3042'},    {"Hangul", U'\uD55C'},       {"Emoji", U'\U0001F600'}};
  for (FontWeight w : kFontWeights) {
    for (const auto& s : scripts) {
      EXPECT_TRUE(fonts.has_glyph(weighted_font(w, 14), s.sample)) << s.name << " in " << font_name(w);
    }
  }
  // Latin, Cyrillic and Greek come from Inter itself.
  FontDefinitions inter_only = FontDefinitions::empty();
  inter_only.font_data["inter"] = FontData::from_static(builtin_inter());
  inter_only.families[FontFamily::proportional()] = {"inter"};
  platform::gui::Fonts inter(inter_only);
  for (char32_t c : std::u32string_view(U"gA\u0119\u0416\u044F\u03A9\u03BB")) {
    EXPECT_TRUE(inter.has_glyph(platform::gui::FontId::proportional(14), c)) << uint32_t(c);
  }
}

}  // namespace
}  // namespace tandrel::fonts
