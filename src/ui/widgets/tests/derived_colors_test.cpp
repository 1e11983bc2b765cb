#include "velmora/ui/derived_colors.h"

#include <gtest/gtest.h>

#include "palettes.h"
#include "velmora/ui/colors.h"

namespace velmora::ui {
namespace {

using platform::gui::Color32;

std::string text(Color32 c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ", " +
         std::to_string(c.a) + ")";
}

TEST(DerivedColours, FadedTintKeepsTheHueBelowAlpha52) {
  struct Case {
    Color32 shadow, want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}},       {{0, 0, 0, 255}, {0, 0, 0, 52}}, {{0, 0, 0, 140}, {0, 0, 0, 52}},
      {{100, 0, 0, 100}, {52, 0, 0, 52}}, {{0, 0, 0, 20}, {0, 0, 0, 21}},
  };
  Palette p = testing::dark_palette();
  for (const Case& c : cases) {
    p.shadow = c.shadow;
    EXPECT_EQ(faded_tint(p), c.want) << text(c.shadow) << " gave " << text(faded_tint(p));
  }
}

TEST(DerivedColours, PanelShadeDarkensAndIsFainterOverTheBackdrop) {
  Palette dark = testing::dark_palette();
  EXPECT_EQ(panel_shade(dark), (Color32{13, 21, 26, 255}));
  EXPECT_EQ(panel_shade(testing::light_palette()), (Color32{242, 242, 242, 255}));
  dark.glass = true;
  EXPECT_EQ(panel_shade(dark), (Color32{13, 21, 26, 255})) << "glass alone changes nothing";
  set_backdrop_active(true);
  EXPECT_EQ(panel_shade(dark), (Color32{5, 7, 9, 126}));
  set_backdrop_active(false);
}

TEST(DerivedColours, TextTintIgnoresTheTextAlpha) {
  Palette p = testing::dark_palette();
  EXPECT_EQ(text_tint(p, 0), Color32::transparent());
  EXPECT_EQ(text_tint(p, 1), p.text);
  p.text = {100, 100, 100, 128};
  EXPECT_EQ(text_tint(p, 1), (Color32{199, 199, 199, 255}));
  EXPECT_EQ(text_tint(p, 0.5f).a, 128);
}

TEST(DerivedColours, HueColoursFollowTheSectorTable) {
  const Palette light = testing::light_palette(), dark = testing::dark_palette();
  EXPECT_EQ(avatar_hue_colour(light, 0), (Color32{202, 114, 114, 255}));
  EXPECT_EQ(avatar_hue_colour(light, 360), (Color32{202, 114, 114, 255})) << "sector 6 takes the (C, 0, X) row";
  EXPECT_EQ(sender_hue_colour(dark, 120), (Color32{124, 222, 124, 255}));
  const Color32 negative = avatar_hue_colour(light, -60);
  EXPECT_EQ(negative.r, 202) << "a negative hue is sector 0";
  const Color32 huge = sender_hue_colour(dark, 1e12f);
  EXPECT_EQ(huge.r, 222) << "past the range: the last row";
  EXPECT_EQ(huge.g, 124);
  EXPECT_EQ(avatar_hue_colour(dark, std::numeric_limits<float>::quiet_NaN()).a, 255);
}

TEST(DerivedColours, BubblePaletteRaisesTextColoursUntilReadable) {
  Palette p = testing::dark_palette();
  p.secondary = {233, 237, 239, 255};
  const Palette kept = bubble_palette(p, false);
  EXPECT_EQ(kept.secondary, p.secondary) << "already readable";
  EXPECT_EQ(kept.accent, p.accent);
  EXPECT_EQ(kept.text, p.text);

  // Grey on grey never reaches 4.5: the last blend is the text colour itself.
  p.bubble_in = {119, 119, 119, 255};
  p.text = {128, 128, 128, 255};
  p.dim = {100, 100, 100, 255};
  const Palette grey = bubble_palette(p, false);
  EXPECT_EQ(grey.dim, p.text);
  EXPECT_EQ(grey.secondary, p.text);

  p = testing::dark_palette();
  p.dim = {60, 70, 80, 255};
  const Palette raised = bubble_palette(p, true);
  EXPECT_GE(contrast_ratio(raised.dim, p.bubble_out), 4.5f);
  EXPECT_LT(contrast_ratio(lerp_color(p.dim, p.text, 0), p.bubble_out), 4.5f);
}

TEST(DerivedColours, GlassOutgoingBubbles) {
  Palette light = testing::light_palette();
  light.glass = true;
  const Palette out = bubble_palette(light, true);
  const Color32 bg = light.bubble_out;
  EXPECT_EQ(out.text, Color32::white());
  EXPECT_EQ(out.accent, Color32::white());
  EXPECT_EQ(out.link, Color32::white());
  EXPECT_EQ(out.read, Color32::white());
  EXPECT_EQ(out.on_accent, bg);
  EXPECT_EQ(out.secondary, out.dim);
  EXPECT_FALSE(out.dark);
  EXPECT_TRUE(out.glass);
  EXPECT_EQ(out.window, (Color32{98, 114, 95, 255}));  // bg x 0.45, alpha 255 x 0.45 + 140.25
  EXPECT_EQ(bubble_palette(light, false).text, light.text) << "incoming bubbles keep their text";

  Palette dark = testing::dark_palette();
  dark.glass = true;
  const Palette dark_out = bubble_palette(dark, true);
  EXPECT_EQ(dark_out.accent, Color32::white());
  EXPECT_EQ(dark_out.on_accent, dark.bubble_out);
  EXPECT_EQ(dark_out.text, dark.text);
  EXPECT_TRUE(dark_out.dark);
}

}  // namespace
}  // namespace velmora::ui
