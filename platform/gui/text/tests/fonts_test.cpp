#include "platform/gui/text/fonts.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <limits>
#include <random>
#include <set>
#include <thread>

#include "platform/gui/text/text_util.h"
#include "test_fonts.h"

namespace platform::gui {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

const Glyph& first_glyph(const Galley& g) { return g.rows.at(0).row->glyphs.at(0); }

// Coverage of a glyph's atlas image, read back from the uploaded atlas pixels.
double ink(const ColorImage& atlas, const Glyph& g) {
  double sum = 0;
  for (size_t y = size_t(g.uv_rect.min.y); y < size_t(g.uv_rect.max.y); ++y) {
    for (size_t x = size_t(g.uv_rect.min.x); x < size_t(g.uv_rect.max.x); ++x) sum += atlas.at(x, y).a;
  }
  return sum / 255.0;
}

// Applies every atlas delta to a CPU copy, as the painter does on the GPU.
void apply(ColorImage& atlas, const ImageDelta& d) {
  if (d.is_whole()) {
    atlas = d.image;
    return;
  }
  for (size_t y = 0; y < d.image.height(); ++y) {
    for (size_t x = 0; x < d.image.width(); ++x) atlas.at((*d.pos)[0] + x, (*d.pos)[1] + y) = d.image.at(x, y);
  }
}

TEST(Fonts, SameJobGivesTheSameGalleyWhileItIsUsed) {
  Fonts fonts(testing::test_definitions());
  auto job = LayoutJob::simple("cached text", FontId::proportional(14), Color32::white(), 200);
  auto a = fonts.layout_job(job);
  auto b = fonts.layout_job(job);
  EXPECT_EQ(a.get(), b.get());
  for (int pass = 0; pass < 3; ++pass) {
    fonts.begin_pass(1.0f, {});
    EXPECT_EQ(fonts.layout_job(job).get(), a.get()) << pass;
  }
  // A different job, or any field changed, is another galley.
  auto other = job;
  other.wrap.max_width = 201;
  EXPECT_NE(fonts.layout_job(other).get(), a.get());
  other = job;
  other.sections[0].format.color = Color32::black();
  EXPECT_NE(fonts.layout_job(other).get(), a.get());
  // Unused for a whole pass: evicted, laid out anew.
  fonts.begin_pass(1.0f, {});
  fonts.begin_pass(1.0f, {});
  auto c = fonts.layout_job(job);
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(c->rows.size(), a->rows.size());
  FontsStats s = fonts.stats();
  EXPECT_GE(s.cache_hits, 4u);
}

TEST(Fonts, NewPixelsPerPointLaysOutAgainOnThePixelGrid) {
  Fonts fonts(testing::test_definitions(), 1.0f);
  auto job = LayoutJob::simple("Ag", FontId::proportional(13), Color32::white(), kInf);
  auto at1 = fonts.layout_job(job);
  fonts.begin_pass(2.0f, {});
  auto at2 = fonts.layout_job(job);
  EXPECT_NE(at1.get(), at2.get());
  EXPECT_FLOAT_EQ(fonts.pixels_per_point(), 2.0f);
  float h = at2->rows[0].row->size.y;
  EXPECT_FLOAT_EQ(h * 2, std::round(h * 2));
  // Glyph quads land on whole pixels.
  const auto& v = at2->rows[0].row->mesh.vertices;
  for (const auto& vert : v) EXPECT_FLOAT_EQ(vert.pos.y * 2, std::round(vert.pos.y * 2));
}

TEST(Fonts, AtlasUploadsOnlyWhatChanged) {
  Fonts fonts(testing::test_definitions());
  EXPECT_FALSE(fonts.take_atlas_delta().has_value()) << "no glyph yet, nothing to upload";
  auto g = fonts.layout("A", FontId::proportional(20), Color32::white(), kInf);
  auto first = fonts.take_atlas_delta();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->is_whole());
  ColorImage atlas;
  apply(atlas, *first);
  EXPECT_EQ(atlas.at(0, 0), Color32::white()) << "the white texel untextured shapes sample";
  EXPECT_GT(ink(atlas, first_glyph(*g)), 20.0);
  EXPECT_FALSE(fonts.take_atlas_delta().has_value());
  // A cached glyph costs nothing; a new one is a patch.
  (void)fonts.layout("AA", FontId::proportional(20), Color32::white(), kInf);
  EXPECT_FALSE(fonts.take_atlas_delta().has_value());
  auto w = fonts.layout("W", FontId::proportional(20), Color32::white(), kInf);
  auto patch = fonts.take_atlas_delta();
  ASSERT_TRUE(patch.has_value());
  ASSERT_FALSE(patch->is_whole());
  apply(atlas, *patch);
  EXPECT_GT(ink(atlas, first_glyph(*w)), 20.0);
  EXPECT_GT(ink(atlas, first_glyph(*g)), 20.0);
}

TEST(Fonts, FullAtlasIsRebuiltAtTheNextPass) {
  Fonts fonts(testing::test_definitions());
  // Large glyphs of many characters fill the atlas.
  std::string text;
  for (char32_t c = 0x4E00 - 0x4E00 + 0x21; c < 0x250; ++c) text::append_utf8(text, c);
  size_t uploads_before = 0;
  bool full = false;
  for (float size = 200; size < 400 && !full; size += 20) {
    (void)fonts.layout(text, FontId::proportional(size), Color32::white(), kInf);
    full = fonts.stats().atlas_fill >= 0.99f;
    (void)fonts.take_atlas_delta();
    ++uploads_before;
  }
  ASSERT_TRUE(full) << "the atlas never filled";
  fonts.begin_pass(1.0f, {});
  EXPECT_LT(fonts.stats().atlas_fill, 0.05f);
  auto g = fonts.layout("A", FontId::proportional(20), Color32::white(), kInf);
  auto d = fonts.take_atlas_delta();
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->is_whole());
  EXPECT_TRUE(first_glyph(*g).is_visible());
}

TEST(Fonts, EveryEmojiCodePointDrawsAVisibleGlyph) {
  Fonts fonts(FontDefinitions::default_definitions());
  std::string text;
  std::vector<char32_t> emoji;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (!u_hasBinaryProperty(c, UCHAR_EMOJI)) continue;
    emoji.push_back(char32_t(c));
    text::append_utf8(text, char32_t(c));
    text.push_back(' ');  // no sequences between neighbours
  }
  ASSERT_GT(emoji.size(), 1000u);
  auto g = fonts.layout_no_wrap(text, FontId::proportional(16), Color32::white());
  ASSERT_EQ(g->rows.size(), 1u);
  const auto& glyphs = g->rows[0].row->glyphs;
  ASSERT_EQ(glyphs.size(), 2 * emoji.size());
  std::string invisible;
  for (size_t i = 0; i < emoji.size(); ++i) {
    const Glyph& gl = glyphs[2 * i];
    ASSERT_EQ(gl.chr, emoji[i]);
    if (!gl.is_visible() || gl.advance_width <= 0) invisible += " U+" + std::to_string(uint32_t(emoji[i]));
  }
  EXPECT_TRUE(invisible.empty()) << "no visible glyph for" << invisible;
  auto square = fonts.layout_no_wrap("\u2B1B", FontId::proportional(16), Color32::white());
  EXPECT_GT(first_glyph(*square).advance_width, 8.0f);
  EXPECT_TRUE(first_glyph(*square).is_visible());
}

TEST(Fonts, DefaultDefinitionsCoverTheCommonScripts) {
  Fonts fonts(FontDefinitions::default_definitions());
  const FontDefinitions& d = fonts.definitions();
  ASSERT_FALSE(d.families.at(FontFamily::proportional()).empty());
  ASSERT_FALSE(d.families.at(FontFamily::monospace()).empty());
  for (char32_t c : {U'a', U'\u0416', U'\u03A9', U'\u0627', U'\u05D0', U'\u0915', U'\u0E01', U'\U0001F600'}) {
    EXPECT_TRUE(fonts.has_glyph(FontId::proportional(14), c)) << uint32_t(c);
    EXPECT_TRUE(fonts.has_glyph(FontId::monospace(14), c)) << uint32_t(c);
  }
}

TEST(Fonts, EmojiPresentationPrefersTheColourFace) {
  Fonts fonts(testing::test_definitions());
  // U+263A has a text glyph in DejaVu; with U+FE0F the colour face draws it, a wider square cell.
  auto text_style = fonts.layout_no_wrap("\u263A", FontId::proportional(20), Color32::white());
  auto emoji_style = fonts.layout_no_wrap("\u263A\uFE0F", FontId::proportional(20), Color32::white());
  EXPECT_NE(first_glyph(*text_style).advance_width, first_glyph(*emoji_style).advance_width);
  EXPECT_EQ(emoji_style->rows[0].row->glyphs.size(), 2u);
}

TEST(Fonts, VariationsChangeTheFace) {
  FontDefinitions defs = FontDefinitions::empty();
  defs.font_data["inter"] = testing::load_font(testing::kVariablePath);
  defs.families[FontFamily::proportional()] = {"inter"};
  Fonts fonts(defs);
  auto info = inspect_font(defs.font_data["inter"].bytes());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->variable);
  auto with = [&](float weight) {
    TextFormat f = TextFormat::simple(FontId::proportional(20), Color32::white());
    f.variations = {{font_tag("wght"), weight}};
    return fonts.layout_job(LayoutJob::single_section("mmmm", f));
  };
  auto thin = with(100), bold = with(900);
  EXPECT_GT(bold->size().x, thin->size().x) << "heavier weights are wider in this face";
  ColorImage atlas;
  while (auto d = fonts.take_atlas_delta()) apply(atlas, *d);
  EXPECT_GT(ink(atlas, first_glyph(*bold)), 1.5 * ink(atlas, first_glyph(*thin)));
  // The font's own coordinates apply when the format names none.
  defs.font_data["inter"].variations = {{font_tag("wght"), 900}};
  Fonts heavy(defs);
  auto plain = heavy.layout_no_wrap("mmmm", FontId::proportional(20), Color32::white());
  EXPECT_FLOAT_EQ(plain->size().x, bold->size().x);
}

TEST(Fonts, TweaksScaleAndMoveTheBaseline) {
  FontDefinitions defs = FontDefinitions::empty();
  defs.font_data["sans"] = testing::load_font(testing::kSansPath);
  defs.font_data["devanagari"] = testing::load_font(testing::kDevanagariPath);
  defs.families[FontFamily::proportional()] = {"sans", "devanagari"};
  Fonts plain(defs);
  defs.font_data["devanagari"].tweak = {1.5f, 0.25f, 0.0f};
  Fonts tweaked(defs);
  auto a = plain.layout_no_wrap("x\u0915", FontId::proportional(20), Color32::white());
  auto b = tweaked.layout_no_wrap("x\u0915", FontId::proportional(20), Color32::white());
  const auto& ga = a->rows[0].row->glyphs;
  const auto& gb = b->rows[0].row->glyphs;
  EXPECT_NEAR(gb[1].advance_width, 1.5f * ga[1].advance_width, 0.05f);
  // Same row height (the family's first font decides it); the Devanagari quad moved down by 0.25 em.
  EXPECT_FLOAT_EQ(a->rows[0].row->size.y, b->rows[0].row->size.y);
  const auto& va = a->rows[0].row->mesh.vertices;
  const auto& vb = b->rows[0].row->mesh.vertices;
  float bottom_a = va[ga[1].first_vertex + 3].pos.y, bottom_b = vb[gb[1].first_vertex + 3].pos.y;
  EXPECT_NEAR(bottom_b - bottom_a, 5.0f, 1.01f);
}

TEST(Fonts, RenderOverridesChangeTheRaster) {
  FontDefinitions defs = FontDefinitions::empty();
  defs.font_data["sans"] = testing::load_font(testing::kSansPath);
  defs.families[FontFamily::proportional()] = {"sans"};
  auto ink_of = [&](TextRenderOptions global, FontRenderOverrides overrides) {
    FontDefinitions d = defs;
    d.font_data["sans"].render = overrides;
    Fonts fonts(d, 1.0f, global);
    auto g = fonts.layout_no_wrap("l", FontId::proportional(11), Color32::white());
    ColorImage atlas;
    while (auto delta = fonts.take_atlas_delta()) apply(atlas, *delta);
    return ink(atlas, first_glyph(*g));
  };
  TextRenderOptions plain;
  double base = ink_of(plain, {});
  double dark = ink_of(plain, {.stem_darkening = true});
  EXPECT_GT(dark, base * 1.1);
  TextRenderOptions dark_global = plain;
  dark_global.stem_darkening = true;
  EXPECT_DOUBLE_EQ(ink_of(dark_global, {}), dark) << "the global switch does what the override does";
  EXPECT_DOUBLE_EQ(ink_of(dark_global, {.stem_darkening = false}), base) << "an override beats the global switch";
  double unhinted = ink_of(plain, {.hinting = Hinting{false, false}});
  EXPECT_GT(unhinted, 0.0);
}

TEST(Fonts, SubpixelPositioningPicksQuarterPixelImages) {
  FontDefinitions defs = FontDefinitions::empty();
  defs.font_data["sans"] = testing::load_font(testing::kSansPath);
  defs.families[FontFamily::proportional()] = {"sans"};
  for (bool subpixel : {true, false}) {
    TextRenderOptions o;
    o.subpixel_positioning = subpixel;
    Fonts fonts(defs, 1.0f, o);
    auto g = fonts.layout_no_wrap("iiiiiiii", FontId::proportional(13), Color32::white());
    std::set<std::pair<float, float>> images;
    for (const auto& gl : g->rows[0].row->glyphs) images.insert({gl.uv_rect.min.x, gl.uv_rect.min.y});
    if (subpixel) {
      EXPECT_GT(images.size(), 1u);
      EXPECT_LE(images.size(), 4u);
    } else {
      EXPECT_EQ(images.size(), 1u);
    }
  }
}

TEST(Fonts, BrokenFontsAreLeftOutNeverCrash) {
  auto good = testing::load_font(testing::kSansPath);
  std::vector<uint8_t> bytes(good.bytes().begin(), good.bytes().end());
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> broken = {{}, {0, 1, 0, 0}, std::vector<uint8_t>(100, 0xAB)};
  for (size_t cut : {size_t(12), size_t(200), bytes.size() / 2})
    broken.emplace_back(bytes.begin(), bytes.begin() + ptrdiff_t(cut));
  for (int i = 0; i < 6; ++i) {
    auto flipped = bytes;
    for (int k = 0; k < 64; ++k) flipped[rng() % flipped.size()] ^= uint8_t(1 + rng() % 255);
    broken.push_back(std::move(flipped));
  }
  for (size_t i = 0; i < broken.size(); ++i) {
    FontDefinitions defs = FontDefinitions::empty();
    defs.font_data["bad"] = FontData::from_owned(broken[i]);
    defs.font_data["sans"] = good;
    defs.families[FontFamily::proportional()] = {"bad", "sans"};
    Fonts fonts(defs);
    auto g = fonts.layout("Hello \u0416 \U0001F600", FontId::proportional(14), Color32::white(), 50);
    size_t glyphs = 0;
    for (const auto& r : g->rows) glyphs += r.row->glyphs.size();
    EXPECT_EQ(glyphs, 9u) << i;
  }
  EXPECT_FALSE(inspect_font(std::vector<uint8_t>(100, 0xAB)).has_value());
  EXPECT_EQ(inspect_font(good.bytes(), 3).error(), FontError::NoSuchFace);
  EXPECT_EQ(FontData::from_file("/nonexistent/font.ttf").error(), FontError::NotFound);
}

TEST(Fonts, NoFontsStillGivesOneGlyphPerCharacter) {
  Fonts fonts(FontDefinitions::empty());
  auto g = fonts.layout("abc\ndef", FontId::proportional(14), Color32::white(), kInf);
  ASSERT_EQ(g->rows.size(), 2u);
  EXPECT_EQ(g->rows[0].row->glyphs.size(), 3u);
  EXPECT_GT(g->size().y, 0.0f);
  EXPECT_FALSE(first_glyph(*g).is_visible());
}

TEST(Fonts, ConcurrentLayoutsAreSafe) {
  Fonts fonts(testing::test_definitions());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto g = fonts.layout("thread " + std::to_string(t) + " line " + std::to_string(i), FontId::proportional(12),
                              Color32::white(), 80);
        EXPECT_FALSE(g->rows.empty());
        (void)fonts.take_atlas_delta();
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace platform::gui
