// The reordering pass over galleys the toolkit really lays out, with the program's own font set (the
// system's Hebrew and Arabic faces as fallbacks), and its plain helper functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "platform/gui/text/fonts.h"
#include "tandrel/fonts/fonts.h"
#include "velmora/bidi/bidi.h"

namespace velmora::bidi {
namespace {

namespace gui = platform::gui;

gui::Fonts& fonts() {
  static gui::Fonts* f = new gui::Fonts(tandrel::fonts::install(tandrel::fonts::FontSetup{}));
  return *f;
}

const gui::FontId kFont = gui::FontId::proportional(16);
const gui::Color32 kInk = gui::Color32::from_gray(20);

std::shared_ptr<gui::Galley> reordered(gui::LayoutJob job) {
  auto own = std::make_shared<gui::Galley>(*fonts().layout_job(std::move(job)));
  reorder_galley_bidi(*own);
  return own;
}
std::shared_ptr<gui::Galley> reordered(const std::string& text, float width = INFINITY) {
  return reordered(gui::LayoutJob::simple(text, kFont, kInk, width));
}

// Pen x of the glyph of each character (byte offset) of one row.
std::map<uint32_t, float> xs(const gui::Galley& g, size_t row = 0) {
  std::map<uint32_t, float> out;
  for (const auto& glyph : g.rows.at(row).row->glyphs) out[glyph.byte_offset] = glyph.pos.x;
  return out;
}
uint32_t at(const std::string& text, const std::string& needle) { return uint32_t(text.find(needle)); }

// Every painted glyph keeps its quad at the same place relative to its pen, and glyphs are in byte order.
void expect_consistent(const gui::Galley& before, const gui::Galley& after, const std::string& label) {
  ASSERT_EQ(before.rows.size(), after.rows.size()) << label;
  for (size_t r = 0; r < after.rows.size(); ++r) {
    const auto& b = *before.rows[r].row;
    const auto& a = *after.rows[r].row;
    ASSERT_EQ(b.glyphs.size(), a.glyphs.size()) << label;
    ASSERT_EQ(b.mesh.vertices.size(), a.mesh.vertices.size()) << label;
    EXPECT_TRUE(a.mesh.is_valid()) << label;
    std::map<uint32_t, float> offset;
    for (const auto& g : b.glyphs) {
      if (g.is_visible()) offset[g.byte_offset] = b.mesh.vertices[g.first_vertex].pos.x - g.pos.x;
    }
    for (size_t i = 0; i < a.glyphs.size(); ++i) {
      const auto& g = a.glyphs[i];
      if (i > 0) {
        EXPECT_LE(a.glyphs[i - 1].byte_offset, g.byte_offset) << label;
      }
      if (!g.is_visible() || !offset.contains(g.byte_offset)) continue;
      EXPECT_NEAR(a.mesh.vertices[g.first_vertex].pos.x - g.pos.x, offset[g.byte_offset], 1e-3f) << label;
    }
  }
}

// The toolkit's layout of a one-row text and its reordered copy, checked for consistency.
struct Both {
  std::shared_ptr<const gui::Galley> before;
  std::shared_ptr<gui::Galley> after;
};
Both laid_out_and_reordered(const std::string& text) {
  Both b{fonts().layout_job(gui::LayoutJob::simple(text, kFont, kInk, INFINITY)), reordered(text)};
  expect_consistent(*b.before, *b.after, text);
  return b;
}

TEST(ReorderGalley, LeftToRightTextStaysAsLaidOut) {
  for (const std::string text : {"Hello, world", "12:30 - 45%", "", "caf\u00E9 \u00FCber"}) {
    auto cached = fonts().layout_job(gui::LayoutJob::simple(text, kFont, kInk, INFINITY));
    gui::Galley copy = *cached;
    reorder_galley_bidi(copy);
    for (size_t r = 0; r < copy.rows.size(); ++r) {
      EXPECT_EQ(copy.rows[r].row, cached->rows[r].row) << text << ": the rows are not even copied";
      for (const auto& g : copy.rows[r].row->glyphs) EXPECT_EQ(g.rtl, 0) << text;
    }
  }
}

TEST(ReorderGalley, HebrewWordInLatinSentenceIsReversedInPlace) {
  const std::string text = "one \u05D0\u05D1\u05D2 two";
  auto [before, g] = laid_out_and_reordered(text);
  auto x = xs(*g);
  const uint32_t alef = at(text, "\u05D0"), bet = at(text, "\u05D1"), gimel = at(text, "\u05D2");
  EXPECT_LT(x[0], x[1]);
  EXPECT_LT(x[2], x[gimel]) << "the Hebrew word stays between the Latin ones";
  EXPECT_LT(x[gimel], x[bet]);
  EXPECT_LT(x[bet], x[alef]);
  EXPECT_LT(x[alef], x[at(text, "two")]);
  EXPECT_FLOAT_EQ(x[0], xs(*before)[0]) << "a left-to-right base keeps the left edge";
  for (const auto& glyph : g->rows[0].row->glyphs) {
    bool hebrew = glyph.byte_offset >= alef && glyph.byte_offset <= gimel;
    EXPECT_EQ(glyph.rtl, hebrew ? 1 : 0) << glyph.byte_offset;
  }
  EXPECT_NEAR(g->rect.width(), before->rect.width(), 0.05f);
}

TEST(ReorderGalley, ArabicSentenceIsRightToLeftWithDigitsLeftToRight) {
  const std::string text = "\u0645\u0631\u062D\u0628\u0627 123 \u0639\u0627\u0644\u0645";
  auto [before, g] = laid_out_and_reordered(text);
  auto x = xs(*g);
  const uint32_t one = at(text, "1");
  EXPECT_LT(x[one], x[one + 1]);
  EXPECT_LT(x[one + 1], x[one + 2]);
  EXPECT_GT(x[0], x[one]) << "the first word stands rightmost";
  EXPECT_GT(x[one], x[at(text, "\u0639")]) << "the last word stands leftmost";
  EXPECT_NEAR(x[at(text, "\u0639") + 6], 0, 0.05f) << "the last letter starts the row";
}

TEST(ReorderGalley, WrappedRightToLeftRowsAreReorderedOnTheirOwnAndRightAligned) {
  const std::string text =
      "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD \u05D2\u05D3\u05D5\u05DC \u05DE\u05D0\u05D5\u05D3";
  const float one_word =
      fonts().layout_no_wrap("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", kFont, kInk)->rect.width();
  auto g = reordered(text, one_word + 2);
  ASSERT_GE(g->rows.size(), 2u);
  float widest = 0;
  for (const auto& pr : g->rows) {
    for (const auto& glyph : pr.row->glyphs) widest = std::max(widest, glyph.max_x());
  }
  for (size_t r = 0; r < g->rows.size(); ++r) {
    const auto& glyphs = g->rows[r].row->glyphs;
    ASSERT_FALSE(glyphs.empty());
    // The row's first character (logical) is its rightmost visible one.
    float first_right = glyphs.front().max_x();
    float right = 0;
    for (const auto& glyph : glyphs) {
      if (glyph.chr != ' ') right = std::max(right, glyph.max_x());
      EXPECT_LE(glyph.pos.x, first_right + 0.01f) << "row " << r;
    }
    EXPECT_NEAR(first_right, right, 0.05f) << "row " << r;
  }
  EXPECT_NEAR(g->rect.width(), widest, 0.05f);
}

TEST(ReorderGalley, ElidedRightToLeftRowShowsTheEllipsisAtItsLeftEnd) {
  const std::string text =
      "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD \u05D2\u05D3\u05D5\u05DC \u05DE\u05D0\u05D5\u05D3";
  gui::LayoutJob job = gui::LayoutJob::simple(text, kFont, kInk, 60);
  job.wrap = gui::TextWrapping::truncate_at_width(60);
  auto g = reordered(std::move(job));
  ASSERT_TRUE(g->elided);
  const auto& glyphs = g->rows[0].row->glyphs;
  ASSERT_EQ(glyphs.back().chr, gui::kEllipsis);
  EXPECT_NEAR(glyphs.back().pos.x, 0, 0.01f);
  for (size_t i = 0; i + 1 < glyphs.size(); ++i) {
    if (glyphs[i].advance_width > 0) {
      EXPECT_GE(glyphs[i].pos.x, glyphs.back().max_x() - 0.01f) << i;
    }
  }
  EXPECT_GT(glyphs.front().pos.x, glyphs[1].pos.x) << "the first letter stands right";
}

TEST(ReorderGalley, DecorationsMoveWithTheirWordAndTheDecoratedRunWinsASharedVertex) {
  gui::LayoutJob job;
  gui::TextFormat plain = gui::TextFormat::simple(kFont, kInk);
  gui::TextFormat marked = plain;
  marked.background = gui::Color32::from_rgb(255, 230, 0);
  marked.underline = {1.0f, gui::Color32::from_rgb(200, 0, 0)};
  job.append("ab ", 0, plain);
  job.append("\u05D0\u05D1\u05D2", 0, marked);
  job.append(" cd", 0, plain);
  auto before = fonts().layout_job(job);
  auto g = reordered(job);
  const auto& row = *g->rows[0].row;
  float hebrew_min = INFINITY, hebrew_max = -INFINITY;
  for (const auto& glyph : row.glyphs) {
    if (glyph.rtl) {
      hebrew_min = std::min(hebrew_min, glyph.pos.x);
      hebrew_max = std::max(hebrew_max, glyph.max_x());
    }
  }
  float deco_min = INFINITY, deco_max = -INFINITY;
  for (size_t v = 0; v < row.mesh.vertices.size(); ++v) {
    if (v >= row.glyph_vertex_range.first && v < row.glyph_vertex_range.second) continue;
    deco_min = std::min(deco_min, row.mesh.vertices[v].pos.x);
    deco_max = std::max(deco_max, row.mesh.vertices[v].pos.x);
  }
  EXPECT_NEAR(deco_min, hebrew_min, 0.05f);
  EXPECT_NEAR(deco_max, hebrew_max, 0.05f);
  expect_consistent(*before, *g, "decorated");
}

TEST(ReorderGalley, AReorderedGalleyIsRecognisedAndLeftAlone) {
  auto g = reordered("\u05E9\u05DC\u05D5\u05DD abc \u05E2\u05D5\u05DC\u05DD");
  gui::Galley again = *g;
  reorder_galley_bidi(again);
  for (size_t r = 0; r < g->rows.size(); ++r) EXPECT_EQ(again.rows[r].row, g->rows[r].row) << "row " << r;
}

TEST(ReorderGalley, LayoutBidiKeepsTheCachedGalleyForLeftToRightText) {
  gui::Context ctx;
  ctx.set_fonts(tandrel::fonts::install(tandrel::fonts::FontSetup{}));
  ctx.run(gui::RawInput{}, [&](gui::Context& c) {
    auto job = gui::LayoutJob::simple("plain", kFont, kInk, INFINITY);
    EXPECT_EQ(layout_bidi(c, job), c.fonts()->layout_job(job));
    auto rtl = gui::LayoutJob::simple("\u05D0\u05D1", kFont, kInk, INFINITY);
    auto cached = c.fonts()->layout_job(rtl);
    auto own = layout_bidi(c, rtl);
    EXPECT_NE(own, cached) << "reordered on a copy";
    EXPECT_EQ(cached->rows[0].row->glyphs[0].rtl, 0) << "the cache keeps the logical layout";
    EXPECT_EQ(own->rows[0].row->glyphs[0].rtl, 1);
    EXPECT_GT(own->rows[0].row->glyphs[0].pos.x, own->rows[0].row->glyphs[1].pos.x);
  });
}

TEST(ReorderGalley, BrokenTextNeverStopsThePass) {
  const std::string cases[] = {
      "\xD7\x90\xD7",                             // a Hebrew letter and a cut one
      "\xED\xA0\x80 \xD7\x90\xD7\x91",            // an encoded lone surrogate
      "\xC0\xAF\xD7\x90\xFF\xFE abc",             // an overlong slash, stray bytes
      "\xD9\x85\n\n\xD7\x90\r\n\u2029\xD7\x91",   // separators of every kind
      "\u202E\u05D0abc\u202C\u2067\u05D1\u2069",  // overrides and isolates
  };
  for (const auto& text : cases) {
    for (float width : {INFINITY, 20.0f, 1.0f}) {
      auto before = fonts().layout_job(gui::LayoutJob::simple(text, kFont, kInk, width));
      auto g = reordered(text, width);
      size_t glyphs = 0;
      for (const auto& pr : g->rows) glyphs += pr.num_glyphs();
      size_t expected = 0;
      for (const auto& pr : before->rows) expected += pr.num_glyphs();
      EXPECT_EQ(glyphs, expected);
      for (const auto& pr : g->rows) EXPECT_TRUE(pr.row->mesh.is_valid());
    }
  }
}

TEST(FirstStrongIsRtl, Cases) {
  const struct {
    const char* text;
    bool rtl;
  } cases[] = {
      {"Latin", false},
      {"\u05E9\u05DC\u05D5\u05DD world", true},
      {"123 456", false},
      {"123 \u0645\u0631", true},
      {"\u2067\u05D0\u2069 abc", false},
      {"\u2067\u05D0\u2069", false},
      {"\u2067\u05D0\u2029\u05D1", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(first_strong_is_rtl(c.text), c.rtl) << c.text;
}

TEST(ReversedRunEnd, Cases) {
  auto glyph = [](uint32_t byte, float advance = 5, uint32_t vertices = 4) {
    gui::Glyph g;
    g.byte_offset = byte;
    g.advance_width = advance;
    g.num_vertices = vertices;
    return g;
  };
  const struct {
    const char* label;
    std::vector<gui::Glyph> glyphs;
    std::vector<GlyphKey> keys;
    size_t start;
    std::pair<bool, size_t> want;
  } cases[] = {
      {"logical order", {glyph(0), glyph(1), glyph(2)}, {0, 1, 2}, 0, {false, 1}},
      {"reversed", {glyph(4), glyph(2), glyph(0), glyph(6)}, {0, 1, 2, 3}, 0, {true, 3}},
      {"marks ride along",
       {glyph(4), glyph(4, 0, 0), glyph(2), glyph(3, 0, 0), glyph(0)},
       {0, 0, 1, 1, 2},
       0,
       {true, 5}},
      {"a single glyph", {glyph(4)}, {0}, 0, {false, 1}},
      {"keys must rise", {glyph(4), glyph(2)}, {1, 0}, 0, {false, 1}},
      {"no key", {glyph(4), glyph(2)}, {0, std::nullopt}, 0, {false, 1}},
      {"from the middle", {glyph(0), glyph(9), glyph(7)}, {0, 1, 2}, 1, {true, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(reversed_run_end(c.glyphs, c.keys, c.start), c.want) << c.label;
}

TEST(RangeSelectionRects, CoverTheReorderedCharacters) {
  const std::string text = "ab \u05D0\u05D1\ncd";
  auto g = reordered(text);
  ASSERT_EQ(g->rows.size(), 2u);
  // Characters: a b space alef bet (newline) c d.
  auto hebrew = range_selection_rects(*g, 3, 5);
  ASSERT_EQ(hebrew.size(), 1u);
  float lo = INFINITY, hi = -INFINITY;
  for (const auto& glyph : g->rows[0].row->glyphs) {
    if (glyph.rtl) {
      lo = std::min(lo, glyph.pos.x);
      hi = std::max(hi, glyph.max_x());
    }
  }
  EXPECT_NEAR(hebrew[0].second.min.x, lo, 1e-3f);
  EXPECT_NEAR(hebrew[0].second.max.x, hi, 1e-3f);
  auto both = range_selection_rects(*g, 4, 8);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].first, 1u);
  EXPECT_NEAR(both[1].second.min.y, g->rows[1].pos.y, 1e-3f);
  EXPECT_TRUE(range_selection_rects(*g, 5, 6).empty()) << "the newline has no box";
}

}  // namespace
}  // namespace velmora::bidi
