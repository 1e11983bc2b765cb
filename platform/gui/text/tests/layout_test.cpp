#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/gui/text/fonts.h"
#include "platform/gui/text/text_util.h"
#include "test_fonts.h"

namespace platform::gui {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::string row_text(const PlacedRow& r) {
  std::string s;
  for (const auto& g : r.row->glyphs) text::append_utf8(s, g.chr);
  return s;
}

std::vector<std::string> rows_of(const Galley& g) {
  std::vector<std::string> out;
  for (const auto& r : g.rows) out.push_back(row_text(r));
  return out;
}

// The invariants every galley keeps, whatever the text: one glyph per character but "\n", in logical order,
// with the right byte offsets; drawn glyphs are one quad inside the glyph range; hidden ones have no uv.
void expect_one_glyph_per_character(const Galley& galley, const std::string& label) {
  std::vector<const Glyph*> glyphs;
  for (const auto& pr : galley.rows) {
    const Row& row = *pr.row;
    uint32_t last_vertex = 0;
    for (const auto& g : row.glyphs) {
      glyphs.push_back(&g);
      if (g.num_vertices == 0) {
        EXPECT_TRUE(g.uv_rect.is_empty()) << label;
        continue;
      }
      EXPECT_EQ(g.num_vertices, 4u) << label;
      EXPECT_GE(g.first_vertex, row.glyph_vertex_range.first) << label;
      EXPECT_LE(g.first_vertex + 4, row.glyph_vertex_range.second) << label;
      EXPECT_GE(g.first_vertex, last_vertex) << label << ": glyph quads out of logical order";
      last_vertex = g.first_vertex + 4;
      EXPECT_FALSE(g.uv_rect.is_empty()) << label;
      EXPECT_EQ(g.rtl, 0) << label << ": the toolkit lays out left to right and marks nothing";
    }
  }
  const std::string& text = galley.text();
  std::vector<std::pair<char32_t, uint32_t>> chars;
  for (size_t pos = 0; pos < text.size();) {
    size_t at = pos;
    char32_t c = text::decode_utf8(text, pos);
    if (c != '\n') chars.emplace_back(c, uint32_t(at));
  }
  ASSERT_EQ(glyphs.size(), chars.size()) << label;
  for (size_t i = 0; i < chars.size(); ++i) {
    EXPECT_EQ(uint32_t(glyphs[i]->chr), uint32_t(chars[i].first)) << label << " glyph " << i;
    EXPECT_EQ(glyphs[i]->byte_offset, chars[i].second) << label << " glyph " << i;
  }
}

class LayoutTest : public ::testing::Test {
 protected:
  LayoutTest() : fonts_(testing::test_definitions(), 1.0f) {}

  std::shared_ptr<const Galley> mono(std::string text, float width = kInf) {
    return fonts_.layout(std::move(text), FontId::monospace(14), Color32::white(), width);
  }
  float mono_advance() { return fonts_.glyph_width(FontId::monospace(14), 'x'); }

  Fonts fonts_;
};

TEST_F(LayoutTest, OneGlyphPerCharacterInEveryScript) {
  struct Case {
    const char* label;
    std::string text;
    size_t visible;  // glyphs that draw; the rest of a cluster is zero-width
  } cases[] = {
      {"latin", "Hello, world", 11},
      {"accents composed and combining", "e\u0301t\u00e9", 3},
      {"arabic", "\u0645\u0631\u062d\u0628\u0627", 5},
      {"arabic with harakat", "\u0628\u0650\u0633\u0652\u0645", 3},
      {"hebrew", "\u05e9\u05dc\u05d5\u05dd", 4},
      {"devanagari conjunct kssa", "\u0915\u094d\u0937", 1},
      {"devanagari pre-base vowel", "\u0915\u093f", 1},
      {"zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
      {"flag", "\U0001F1EE\U0001F1F9", 1},
      {"skin tone", "\U0001F44D\U0001F3FD", 1},
      {"keycap", "1\uFE0F\u20E3", 1},
      {"rainbow flag", "\U0001F3F3\uFE0F\u200D\U0001F308", 1},
      {"mixed", "ok \U0001F600 \u05e9\u05dc\u05d5\u05dd 12", 9},
      {"invalid utf-8 shows replacement",
       std::string("a\xff"
                   "b",
                   3),
       3},
      {"control characters draw nothing", "a\x01\tb", 2},
  };
  for (const auto& c : cases) {
    auto g = fonts_.layout(c.text, FontId::proportional(20), Color32::white(), kInf);
    expect_one_glyph_per_character(*g, c.label);
    size_t visible = 0;
    for (const auto& pr : g->rows) {
      for (const auto& gl : pr.row->glyphs) visible += gl.is_visible();
    }
    EXPECT_EQ(visible, c.visible) << c.label;
  }
}

TEST_F(LayoutTest, ClusterDrawsOnItsFirstCharacter) {
  auto g =
      fonts_.layout("\U0001F468\u200D\U0001F469\u200D\U0001F467x", FontId::proportional(20), Color32::white(), kInf);
  const auto& glyphs = g->rows[0].row->glyphs;
  ASSERT_EQ(glyphs.size(), 6u);
  EXPECT_TRUE(glyphs[0].is_visible());
  EXPECT_GT(glyphs[0].advance_width, 10.0f);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(glyphs[i].advance_width, 0.0f) << i;
    EXPECT_FALSE(glyphs[i].is_visible()) << i;
    EXPECT_FLOAT_EQ(glyphs[i].pos.x, glyphs[0].max_x()) << i;
  }
  EXPECT_FLOAT_EQ(glyphs[5].pos.x, glyphs[0].max_x());
}

TEST_F(LayoutTest, WrapAndElide) {
  const float w = mono_advance();
  ASSERT_GT(w, 1.0f);
  const float full = round_to_gui(11 * w);  // "hello world"
  struct Case {
    const char* label;
    std::string text;
    float max_width;
    size_t max_rows;
    bool anywhere;
    std::vector<std::string> rows;
    bool elided;
  } cases[] = {
      {"fits", "hello world", 20 * w, SIZE_MAX, false, {"hello world"}, false},
      {"exactly as wide as the limit", "hello world", full, SIZE_MAX, false, {"hello world"}, false},
      {"less than half a grid step short", "hello world", full - 0.01f, SIZE_MAX, false, {"hello world"}, false},
      {"one grid step short", "hello world", full - 1.0f / 32.0f, SIZE_MAX, false, {"hello ", "world"}, false},
      {"word break keeps the space on the row", "hello world", 7 * w, SIZE_MAX, false, {"hello ", "world"}, false},
      {"long word breaks inside", "abcdefghij", 4 * w, SIZE_MAX, false, {"abcd", "efgh", "ij"}, false},
      {"break anywhere", "hello world", 7 * w, SIZE_MAX, true, {"hello w", "orld"}, false},
      {"newline", "ab\ncd", kInf, SIZE_MAX, false, {"ab", "cd"}, false},
      {"trailing newline gives an empty row", "ab\n", kInf, SIZE_MAX, false, {"ab", ""}, false},
      {"one row elided at a word", "hello world", 7 * w, 1, false, {"hello\u2026"}, true},
      {"one row elided anywhere", "hello wonderful", 9 * w, 1, true, {"hello wo\u2026"}, true},
      {"row limit over paragraphs", "a\nb\nc", kInf, 2, false, {"a", "b\u2026"}, true},
      {"too narrow for anything but the ellipsis", "hello", 0.5f * w, 1, true, {"\u2026"}, true},
      {"no rows allowed", "hello", kInf, 0, false, {""}, false},
  };
  for (const auto& c : cases) {
    LayoutJob job = LayoutJob::simple(c.text, FontId::monospace(14), Color32::white(), c.max_width);
    job.wrap.max_rows = c.max_rows;
    job.wrap.break_anywhere = c.anywhere;
    auto g = fonts_.layout_job(job);
    EXPECT_EQ(rows_of(*g), c.rows) << c.label;
    EXPECT_EQ(g->elided, c.elided) << c.label;
    if (c.elided) {
      const auto& last = g->rows.back().row->glyphs;
      ASSERT_FALSE(last.empty()) << c.label;
      EXPECT_EQ(last.back().chr, kEllipsis) << c.label << ": the overflow glyph is the last one";
      EXPECT_TRUE(last.back().is_visible()) << c.label;
    } else if (c.max_rows != 0) {
      expect_one_glyph_per_character(*g, c.label);
    }
  }
}

TEST_F(LayoutTest, ElisionWithoutOverflowCharacterJustCuts) {
  LayoutJob job = LayoutJob::simple("hello world", FontId::monospace(14), Color32::white(), 7 * mono_advance());
  job.wrap.max_rows = 1;
  job.wrap.overflow_character.reset();
  auto g = fonts_.layout_job(job);
  EXPECT_EQ(rows_of(*g), std::vector<std::string>{"hello "});
  EXPECT_TRUE(g->elided);
}

TEST_F(LayoutTest, NewlinesWithoutBreakingNeitherBreakNorDraw) {
  LayoutJob job = LayoutJob::simple("ab\ncd", FontId::monospace(14), Color32::white(), kInf);
  job.break_on_newline = false;
  auto g = fonts_.layout_job(job);
  EXPECT_EQ(rows_of(*g), std::vector<std::string>{"abcd"});
  EXPECT_FALSE(g->rows[0].ends_with_newline);
}

TEST_F(LayoutTest, RowsAndGalleySizes) {
  float row_h = fonts_.row_height(FontId::monospace(14));
  FontMetrics m = fonts_.metrics(FontId::monospace(14));
  EXPECT_FLOAT_EQ(m.row_height, m.ascent - m.descent + m.line_gap);
  EXPECT_FLOAT_EQ(row_h, std::round(row_h));  // whole pixels at one pixel per point
  auto g = mono("ab\ncd\n\nlonger row");
  ASSERT_EQ(g->rows.size(), 4u);
  for (size_t r = 0; r < 4; ++r) {
    EXPECT_FLOAT_EQ(g->rows[r].pos.y, float(r) * row_h) << r;
    EXPECT_FLOAT_EQ(g->rows[r].row->size.y, row_h) << r;
  }
  EXPECT_FLOAT_EQ(g->size().y, 4 * row_h);
  EXPECT_NEAR(g->size().x, 10 * mono_advance(), 1.0f / 32);
  // Glyph boxes span the row.
  const Glyph& a = g->rows[0].row->glyphs[0];
  EXPECT_FLOAT_EQ(a.logical_rect().min.y, 0.0f);
  EXPECT_FLOAT_EQ(a.logical_rect().height(), row_h);
  auto empty = mono("");
  ASSERT_EQ(empty->rows.size(), 1u);
  EXPECT_FLOAT_EQ(empty->size().y, row_h);
  EXPECT_FLOAT_EQ(empty->size().x, 0.0f);
}

TEST_F(LayoutTest, FormatsLineHeightValignAndDecorations) {
  LayoutJob job;
  TextFormat big = TextFormat::simple(FontId::proportional(30), Color32::white());
  TextFormat small = TextFormat::simple(FontId::proportional(10), Color32::from_rgb(255, 0, 0));
  small.valign = Align::Max;
  small.underline = {1.0f, Color32::from_rgb(0, 0, 255)};
  small.background = Color32::from_rgb(0, 80, 0);
  job.append("Big", 0, big);
  job.append("small", 4, small);
  TextFormat tall = TextFormat::simple(FontId::proportional(10), Color32::white());
  tall.line_height = 50;
  job.append("\ntall", 0, tall);
  auto g = fonts_.layout_job(job);
  ASSERT_EQ(g->rows.size(), 2u);
  const Row& r0 = *g->rows[0].row;
  float big_h = fonts_.row_height(FontId::proportional(30));
  EXPECT_FLOAT_EQ(r0.size.y, big_h);
  // The small text sits at the bottom of the row, after its leading space.
  const Glyph& s = r0.glyphs[3];
  EXPECT_EQ(s.chr, U's');
  EXPECT_FLOAT_EQ(s.logical_rect().max.y, big_h);
  EXPECT_NEAR(s.pos.x - r0.glyphs[2].max_x(), 4.0f, 1e-3f);
  // Background before the glyph quads, underline after them.
  EXPECT_GE(r0.glyph_vertex_range.first, 4u);
  EXPECT_GE(r0.mesh.vertices.size() - r0.glyph_vertex_range.second, 4u);
  EXPECT_EQ(r0.mesh.vertices[0].color, Color32::from_rgb(0, 80, 0));
  EXPECT_EQ(r0.mesh.vertices.back().color, Color32::from_rgb(0, 0, 255));
  EXPECT_TRUE(r0.mesh.is_valid());
  // A fixed line height sets the row's height.
  EXPECT_FLOAT_EQ(g->rows[1].row->size.y, 50.0f);
  EXPECT_FLOAT_EQ(g->rows[1].pos.y, big_h);
}

TEST_F(LayoutTest, HorizontalAlignmentAndJustify) {
  const float w = mono_advance();
  LayoutJob job = LayoutJob::simple("ab", FontId::monospace(14), Color32::white(), 10 * w);
  job.halign = Align::Max;
  auto right = fonts_.layout_job(job);
  EXPECT_NEAR(right->rows[0].pos.x, 8 * w, 1.0f / 32);
  job.halign = Align::Center;
  auto centre = fonts_.layout_job(job);
  EXPECT_NEAR(centre->rows[0].pos.x, 4 * w, 1.0f / 32);

  LayoutJob just = LayoutJob::simple("aa bb cc dd", FontId::monospace(14), Color32::white(), 9 * w);
  just.justify = true;
  auto g = fonts_.layout_job(just);
  ASSERT_EQ(rows_of(*g), (std::vector<std::string>{"aa bb cc ", "dd"}));
  const auto& r0 = g->rows[0].row->glyphs;
  // "aa bb cc" (8 cells) stretched to 9: the two inner spaces share the extra cell.
  EXPECT_NEAR(r0[7].max_x(), 9 * w, 1e-3f);
  EXPECT_NEAR(g->rows[1].row->glyphs[1].max_x(), 2 * w, 1e-3f);  // a paragraph's last row is not stretched
}

TEST_F(LayoutTest, CursorIndicesCountNewlines) {
  auto g = mono("ab\ncd\n");
  // a b \n c d \n: six characters, seven cursor places.
  EXPECT_EQ(g->num_chars(), 6u);
  const float w = mono_advance();
  const float row_h = fonts_.row_height(FontId::monospace(14));
  struct Case {
    size_t index;
    size_t row, column;
    float x;
  } cases[] = {{0, 0, 0, 0}, {2, 0, 2, 2 * w}, {3, 1, 0, 0}, {5, 1, 2, 2 * w}, {6, 2, 0, 0}, {99, 2, 0, 0}};
  for (const auto& c : cases) {
    auto [row, col] = g->row_and_column({c.index});
    EXPECT_EQ(row, c.row) << c.index;
    EXPECT_EQ(col, c.column) << c.index;
    Rect caret = g->pos_from_cursor({c.index});
    EXPECT_NEAR(caret.min.x, c.x, 1e-3f) << c.index;
    EXPECT_FLOAT_EQ(caret.min.y, float(c.row) * row_h) << c.index;
    EXPECT_FLOAT_EQ(caret.height(), row_h) << c.index;
  }
  struct Hit {
    Vec2 pos;
    size_t index;
  } hits[] = {{{-5, -5}, 0},          {{0.4f * w, 1}, 0},         {{0.6f * w, 1}, 1},
              {{50 * w, 1}, 2},       {{0.6f * w, row_h + 1}, 4}, {{9 * w, row_h * 1.5f}, 5},
              {{3, row_h * 2.5f}, 6}, {{3, row_h * 10}, 6}};
  for (const auto& h : hits) EXPECT_EQ(g->cursor_from_pos(h.pos).index, h.index) << h.pos.x << "," << h.pos.y;
  // Moving between rows keeps the horizontal position.
  EXPECT_EQ(g->cursor_down_one_row({1}, 1.2f * w).index, 4u);
  EXPECT_EQ(g->cursor_up_one_row({5}, 2 * w).index, 2u);
  EXPECT_EQ(g->cursor_up_one_row({1}, w).index, 0u);
  EXPECT_EQ(g->cursor_down_one_row({5}, w).index, 6u);
  EXPECT_EQ(g->cursor_end_of_row({3}).index, 5u);
  EXPECT_EQ(g->cursor_begin_of_row({5}).index, 3u);
}

TEST_F(LayoutTest, WrapPointBelongsToBothRows) {
  const float w = mono_advance();
  auto g = mono("abcdef", 3 * w);
  ASSERT_EQ(rows_of(*g), (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(g->num_chars(), 6u);
  EXPECT_EQ(g->row_and_column({3, false}), (std::pair<size_t, size_t>{0, 3}));
  EXPECT_EQ(g->row_and_column({3, true}), (std::pair<size_t, size_t>{1, 0}));
  CCursor start_of_second = g->cursor_from_pos({0.1f, fonts_.row_height(FontId::monospace(14)) + 2});
  EXPECT_EQ(start_of_second, (CCursor{3, true}));
  EXPECT_EQ(g->cursor_begin_of_row({4}), (CCursor{3, true}));
  EXPECT_EQ(g->cursor_end_of_row({1}), (CCursor{3, false}));
}

TEST_F(LayoutTest, CaretNeverLandsInsideACluster) {
  auto g =
      fonts_.layout("a\U0001F468\u200D\U0001F469\u200D\U0001F467b", FontId::proportional(20), Color32::white(), kInf);
  const auto& glyphs = g->rows[0].row->glyphs;
  float mid = (glyphs[1].pos.x + glyphs[1].max_x()) / 2;
  EXPECT_EQ(g->cursor_from_pos({mid - 1, 5}).index, 1u);
  EXPECT_EQ(g->cursor_from_pos({mid + 1, 5}).index, 6u);
}

TEST_F(LayoutTest, SectionGapsKeepOneGlyphPerCharacter) {
  LayoutJob job;
  job.text = "abcdef";
  job.sections.push_back({0, {0, 2}, TextFormat::simple(FontId::monospace(14), Color32::white())});
  job.sections.push_back({0, {4, 6}, TextFormat::simple(FontId::monospace(20), Color32::white())});
  auto g = fonts_.layout_job(job);
  expect_one_glyph_per_character(*g, "gap");
  EXPECT_EQ(g->rows[0].row->glyphs[2].section_index, 0u);  // the gap takes the section before it
}

TEST_F(LayoutTest, RowsAreSharedAndCopiedOnWrite) {
  auto g = mono("one\ntwo");
  Galley copy = *g;
  EXPECT_EQ(copy.rows[0].row.get(), g->rows[0].row.get());
  Row& mine = copy.rows[1].row_mut();
  mine.glyphs[0].rtl = 1;
  mine.glyphs[0].pos.x += 5;
  EXPECT_NE(copy.rows[1].row.get(), g->rows[1].row.get());
  EXPECT_EQ(copy.rows[0].row.get(), g->rows[0].row.get());
  EXPECT_EQ(g->rows[1].row->glyphs[0].rtl, 0);
  // Held only by the copy now, so a second edit changes it in place.
  const Row* before = copy.rows[1].row.get();
  copy.rows[1].row_mut().glyphs[0].rtl = 0;
  EXPECT_EQ(copy.rows[1].row.get(), before);
}

}  // namespace
}  // namespace platform::gui
