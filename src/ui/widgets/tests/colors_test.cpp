#include "velmora/ui/colors.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::ui {
namespace {

using platform::gui::Color32;

::testing::AssertionResult same(Color32 got, Color32 want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << int(got.r) << ", " << int(got.g) << ", " << int(got.b) << ", "
                                       << int(got.a) << "), want (" << int(want.r) << ", " << int(want.g) << ", "
                                       << int(want.b) << ", " << int(want.a) << ")";
}

TEST(LerpColor, BlendsStoredBytesAndPremultipliesTranslucentResults) {
  struct Case {
    const char* what;
    Color32 a, b;
    float t;
    Color32 want;
  };
  const Color32 black = Color32::black(), white = Color32::white();
  const Case cases[] = {
      {"t = 0 is a", {10, 20, 30, 255}, {200, 100, 50, 255}, 0.0f, {10, 20, 30, 255}},
      {"t = 1 is b", {10, 20, 30, 255}, {200, 100, 50, 255}, 1.0f, {200, 100, 50, 255}},
      {"127.5 rounds away from zero", black, white, 0.5f, {128, 128, 128, 255}},
      {"alpha rounding to 0 is transparent", {90, 80, 70, 0}, {255, 255, 255, 1}, 0.2f, {0, 0, 0, 0}},
      // (200 x 128 + 128 + ((200 x 128 + 128) >> 8)) >> 8 = 100
      {"translucent channels are multiplied by alpha",
       {200, 200, 200, 128},
       {200, 200, 200, 128},
       0.5f,
       {100, 100, 100, 128}},
      {"t past 1 clamps", black, white, 2.0f, white},
  };
  for (const Case& c : cases) EXPECT_TRUE(same(lerp_color(c.a, c.b, c.t), c.want)) << c.what;
}

TEST(ContrastRatio, IsTheWcagRatioAndSymmetric) {
  EXPECT_NEAR(contrast_ratio(Color32::black(), Color32::white()), 21.0f, 1e-4);
  EXPECT_FLOAT_EQ(contrast_ratio(Color32::white(), Color32::black()),
                  contrast_ratio(Color32::black(), Color32::white()));
  for (Color32 c : {Color32{0, 168, 132, 255}, Color32{17, 27, 33, 255}, Color32{255, 0, 0, 10}})
    EXPECT_FLOAT_EQ(contrast_ratio(c, c), 1.0f);
  // #777777 on white is the well-known 4.48.
  EXPECT_NEAR(contrast_ratio({0x77, 0x77, 0x77, 255}, Color32::white()), 4.48f, 0.01f);
  EXPECT_FLOAT_EQ(contrast_ratio({0, 0, 0, 0}, {0, 0, 0, 255}), 1.0f) << "alpha ignored";
}

TEST(Scaled, MultipliesAllFourChannelsAndRoundsHalfUp) {
  EXPECT_TRUE(same(scaled({0, 168, 132, 255}, 0.18f), {0, 30, 24, 46}));
  EXPECT_TRUE(same(scaled({241, 92, 109, 255}, 0.85f), {205, 78, 93, 217}));
  EXPECT_TRUE(same(scaled({10, 10, 10, 10}, 100.0f), {255, 255, 255, 255}));
  EXPECT_EQ(round_channel(127.5f), 128);
  EXPECT_EQ(round_channel(300), 255);
  EXPECT_EQ(round_channel(-3), 0);
  EXPECT_EQ(round_channel(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(pill_radius(29), 15);
  EXPECT_EQ(pill_radius(1000), 255);
  EXPECT_EQ(pill_radius(-4), 0);
}

}  // namespace
}  // namespace velmora::ui
