// The colour emoji font set and rasteriser over the real Noto Color Emoji file: every emoji of the data set
// becomes one visible picture, and broken font bytes are refused with their reason, never a crash.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "tandrel/emoji/data.h"
#include "tandrel/emoji/fonts.h"
#include "tandrel/emoji/raster.h"
#include "tandrel/emoji/system.h"

namespace tandrel::emoji {
namespace {

std::shared_ptr<const ColourFont> bundled() {
  static auto font = [] {
    auto data = bundled_font();
    if (!data) return std::shared_ptr<const ColourFont>();
    auto loaded = load_colour_font(*data, "bundled");
    return loaded ? *loaded : std::shared_ptr<const ColourFont>();
  }();
  return font;
}

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool visible(const EmojiPicture& p) {
  for (size_t i = 3; i < p.pixels.size(); i += 4) {
    if (p.pixels[i] != 0) return true;
  }
  return false;
}

TEST(EmojiRaster, EveryEmojiOfTheDataSetIsOneVisibleGlyph) {
  auto font = bundled();
  ASSERT_NE(font, nullptr);
  for (const auto& e : emoji_table()) {
    // The whole sequence (with or without its presentation selectors) must be one glyph, not a prefix of it.
    auto c = raster::candidates(e.text);
    auto picture = raster::rasterize_font(*font, c[0], 24);
    if (!picture && c.size() > 1 && c[1].size() < c[0].size() && c[1].find("\xEF\xB8\x8F") == std::string::npos) {
      picture = raster::rasterize_font(*font, c[1], 24);
    }
    ASSERT_TRUE(picture.has_value()) << e.name;
    EXPECT_EQ(picture->height, 24u) << e.name;
    EXPECT_GT(picture->width, 0u) << e.name;
    EXPECT_EQ(picture->pixels.size(), picture->width * picture->height * 4) << e.name;
    EXPECT_TRUE(visible(*picture)) << e.name;
  }
}

TEST(EmojiRaster, CandidatesDropSelectorsThenTrailingParts) {
  std::vector<std::string> want{"\U0001F469\u200D\u2764\uFE0F", "\U0001F469\u200D\u2764", "\U0001F469"};
  EXPECT_EQ(raster::candidates("\U0001F469\u200D\u2764\uFE0F"), want);
  EXPECT_EQ(raster::candidates("a"), std::vector<std::string>{"a"});
}

TEST(EmojiRaster, UnjoinedSequencesFallBackToTheirLeadingEmoji) {
  EmojiFonts fonts;
  fonts.sources.emplace_back(bundled());
  // Not a sequence the font knows: drawn as its first emoji.
  auto odd = raster::rasterize(fonts, "\U0001F600\u200D\U0001F680", 48);
  auto first = raster::rasterize(fonts, "\U0001F600", 48);
  ASSERT_TRUE(odd && first);
  EXPECT_EQ(odd->pixels, first->pixels);
  EXPECT_FALSE(raster::rasterize(fonts, "a", 48).has_value());
  EXPECT_FALSE(raster::rasterize(fonts, "\U0001F600", 0).has_value());
  EXPECT_FALSE(raster::rasterize(EmojiFonts{}, "\U0001F600", 48).has_value());
}

TEST(EmojiRaster, ResampleWeightsSumToOne) {
  for (auto [from, to] : {std::pair<size_t, size_t>{136, 72}, {136, 24}, {10, 40}, {1, 1}}) {
    auto w = raster::resample_weights(from, to);
    ASSERT_EQ(w.size(), to);
    for (const auto& taps : w) {
      float sum = 0;
      for (auto [index, weight] : taps) {
        EXPECT_LT(index, from);
        sum += weight;
      }
      EXPECT_NEAR(sum, 1.0f, 1e-4f);
    }
  }
}

TEST(EmojiFontSet, RefusalsOfBrokenFonts) {
  auto emoji = read_file("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf");
  auto dejavu = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_GT(emoji.size(), 1000u);
  ASSERT_GT(dejavu.size(), 1000u);
  std::vector<uint8_t> garbage(4096, 0x5A);
  struct Case {
    const char* what;
    std::span<const uint8_t> data;
    FontRefusal refusal;
  };
  const Case cases[] = {
      {"empty", {}, FontRefusal::NotAFont},
      {"garbage", garbage, FontRefusal::NotAFont},
      {"outline font", dejavu, FontRefusal::NoBitmapStrikes},
      {"header only", std::span(emoji).first(200), FontRefusal::NotAFont},
  };
  for (const auto& c : cases) {
    auto got = load_colour_font(c.data, c.what);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.refusal) << c.what;
    EXPECT_FALSE(message(got.error()).empty());
  }
  auto good = load_colour_font(emoji, "noto");
  ASSERT_TRUE(good.has_value()) << message(good.error());
}

TEST(EmojiFontSet, TruncatedAndFlippedFontsNeverCrash) {
  auto emoji = read_file("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf");
  ASSERT_GT(emoji.size(), 1000u);
  for (size_t cut : {size_t(12), size_t(1000), emoji.size() / 3, emoji.size() / 2, emoji.size() - 1}) {
    std::vector<uint8_t> part(emoji.begin(), emoji.begin() + ptrdiff_t(cut));
    if (auto font = load_colour_font(part, "cut")) (void)raster::rasterize_font(**font, "\U0001F600", 32);
  }
  // Flip bytes in the table directory and across the file; whatever loads must still draw or refuse.
  for (size_t at : {size_t(5), size_t(20), size_t(40), size_t(300), emoji.size() / 7, emoji.size() / 2}) {
    std::vector<uint8_t> flipped = emoji;
    for (size_t i = at; i < std::min(at + 8, flipped.size()); ++i) flipped[i] ^= 0xFF;
    if (auto font = load_colour_font(flipped, "flipped")) {
      for (const char* e : {"\U0001F600", "\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F1EE\U0001F1F9"}) {
        (void)raster::rasterize_font(**font, e, 32);
      }
    }
  }
}

TEST(EmojiFontSet, TheMachineHasColourEmoji) {
  const auto& g = system::emoji_graphics();
  ASSERT_FALSE(g.is_empty());
  EXPECT_GT(g.probe_advance, 0.0f);
  // Built once per thread: the same context again here, its own one on another thread.
  EXPECT_EQ(&system::emoji_graphics(), &g);
  const system::EmojiGraphics* other = nullptr;
  float other_probe = 0;
  std::thread([&] {
    other = &system::emoji_graphics();
    other_probe = other->probe_advance;
  }).join();
  EXPECT_NE(other, &g);
  EXPECT_EQ(other_probe, g.probe_advance);
  EmojiConfig config;
  config.font_data = bundled_font();
  auto fonts = EmojiFonts::load(config);
  EXPECT_EQ(fonts.sources.size(), 2u);
  EXPECT_NEAR(fonts.aspect, 1.0f, 0.2f);
  auto picture = raster::rasterize(fonts, "\U0001F44D\U0001F3FD", 72);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->height, 72u);
  // A broken bundled font leaves the system source.
  std::vector<uint8_t> broken(64, 0);
  config.font_data = std::span<const uint8_t>(broken);
  EXPECT_EQ(EmojiFonts::load(config).sources.size(), 1u);
}

}  // namespace
}  // namespace tandrel::emoji
