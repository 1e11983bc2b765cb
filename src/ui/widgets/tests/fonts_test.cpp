#include "velmora/ui/fonts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "velmora/ui/testing/screen.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;
using tandrel::fonts::FontWeight;

const std::string kSemi = "inter-semibold";
const std::string kTabularSemi = "velmora-tabular-inter-semibold";

tandrel::fonts::SystemFonts machine(const std::optional<tandrel::fonts::SystemInterfaceFont>* iface) {
  static const std::vector<tandrel::fonts::FallbackFace> fallbacks{
      {"fallback-arab", gui::FontData::from_static(tandrel::fonts::builtin_inter()), 1.1f, 0.02f}};
  tandrel::fonts::SystemFonts s;
  s.interface_font = iface;
  s.fallbacks = &fallbacks;
  s.toolkit_defaults = gui::FontDefinitions::empty();
  return s;
}

// A stand-in for the desktop's face: the same bytes at another weight, so it compares unequal.
std::optional<tandrel::fonts::SystemInterfaceFont> desktop_font() {
  tandrel::fonts::SystemInterfaceFont f;
  f.family = "Desktop Sans";
  for (auto& face : f.faces) {
    face.data = gui::FontData::from_static(tandrel::fonts::builtin_inter());
    face.variations = {{gui::font_tag("wght"), 333}};
  }
  return f;
}

TEST(Fonts, TabularFamilyNames) {
  EXPECT_EQ(tabular_font_family(0), gui::FontFamily::named("velmora-tabular-inter"));
  EXPECT_EQ(tabular_font_family(2), gui::FontFamily::named(kTabularSemi));
  EXPECT_EQ(tabular_font_family(3), gui::FontFamily::named("velmora-tabular-inter-bold"));
}

TEST(Fonts, WithoutADesktopFontTheBaseFamiliesKeepInterAndTabularOnesLeadWithIt) {
  const std::optional<tandrel::fonts::SystemInterfaceFont> none;
  const auto defs = window_font_definitions(0, machine(&none), {});
  const auto inter600 = tandrel::fonts::font_data_for_weight(FontWeight::Semibold, std::nullopt);
  const auto& base = defs.families.at(gui::FontFamily::named(kSemi));
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(base.front(), kSemi);
  EXPECT_EQ(defs.font_data.at(kSemi).variations, inter600.variations);
  std::vector<std::string> tabular{kTabularSemi};
  tabular.insert(tabular.end(), base.begin(), base.end());
  EXPECT_EQ(defs.families.at(tabular_font_family(2)), tabular);
  // Weight 0 copies the proportional family.
  const auto& prop = defs.families.at(gui::FontFamily::proportional());
  const auto& tab0 = defs.families.at(tabular_font_family(0));
  ASSERT_EQ(tab0.size(), prop.size() + 1);
  EXPECT_TRUE(std::equal(prop.begin(), prop.end(), tab0.begin() + 1));
}

TEST(Fonts, WithTheDesktopFontTabularFamiliesStillStartWithTheBuiltInFace) {
  const auto iface = desktop_font();
  const auto defs = window_font_definitions(0, machine(&iface), {});
  const gui::FontData& semi = defs.font_data.at(kSemi);
  const gui::FontData& tab = defs.font_data.at(kTabularSemi);
  EXPECT_EQ(semi.variations, (gui::FontVariations{{gui::font_tag("wght"), 333}})) << "the desktop's face";
  EXPECT_EQ(tab.variations, (gui::FontVariations{{gui::font_tag("wght"), 600}}));
  EXPECT_EQ(tab.bytes().data(), tandrel::fonts::builtin_inter().data()) << "never copied";
  const auto& chain = defs.families.at(tabular_font_family(2));
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], kTabularSemi);
  EXPECT_EQ(chain[1], kSemi);
  EXPECT_EQ(chain.back(), "fallback-arab");

  const auto inter_choice = window_font_definitions(1, machine(&iface), {});
  EXPECT_EQ(inter_choice.font_data.at(kSemi).variations, (gui::FontVariations{{gui::font_tag("wght"), 600}}))
      << "flag 1 keeps Inter";
}

TEST(Fonts, BuildingTwiceGivesTheSameFamiliesAndSettingsReachEveryFont) {
  const std::optional<tandrel::fonts::SystemInterfaceFont> none;
  const auto a = window_font_definitions(0, machine(&none), {});
  const auto b = window_font_definitions(0, machine(&none), {});
  EXPECT_EQ(a, b);
  const auto off = window_font_definitions(1, machine(&none), {false, true, true, false});
  for (const auto& [name, data] : off.font_data) {
    EXPECT_FALSE(data.render.hinting.has_value()) << name;
    EXPECT_EQ(data.render.subpixel_positioning, false) << name;
    EXPECT_EQ(data.render.stem_darkening, true) << name;
  }
}

TEST(Fonts, AReinstallRequestIsTakenOnce) {
  EXPECT_FALSE(take_font_reinstall_request());
  request_font_reinstall();
  request_font_reinstall();
  EXPECT_TRUE(take_font_reinstall_request());
  EXPECT_FALSE(take_font_reinstall_request());
}

TEST(Fonts, InstallReplacesTheContextFonts) {
  testing::Screen s;
  set_interface_font_flag(1);
  install_fonts(s.ctx);
  install_fonts(s.ctx);
  s.frame([](gui::Ui&) {});
  const auto& defs = s.ctx.fonts()->definitions();
  for (std::uint8_t w = 0; w < 4; ++w) EXPECT_TRUE(defs.families.contains(tabular_font_family(w)));
  const auto& chain = defs.families.at(tabular_font_family(1));
  EXPECT_EQ(std::count(chain.begin(), chain.end(), "velmora-tabular-inter-medium"), 1);
  EXPECT_GT(s.ctx.fonts()->row_height({13, tabular_font_family(2)}), 0);
}

}  // namespace
}  // namespace velmora::ui
