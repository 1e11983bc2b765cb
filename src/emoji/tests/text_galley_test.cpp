// text_galley, emoji_text, label and selectable_label in a headless context set up as the window sets
// up its own (the program's fonts, the emoji data and the emoji plugin): layouts of Latin, right-to-left,
// mixed and emoji texts at several widths and row counts, what is painted and described, the copy
// transcript, and texts of broken UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "platform/gui/layout/containers.h"
#include "platform/gui/text/text_util.h"
#include "tandrel/emoji/fonts.h"
#include "tandrel/emoji/plugin.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/transcript/transcript.h"

namespace velmora::emoji {
namespace {

namespace gui = platform::gui;

const gui::FontId kFont = gui::FontId::proportional(15);
const gui::Color32 kInk = gui::Color32::from_gray(30);
const std::string kPlaceholder = "\u2B1B";
const std::string kEllipsis = "\u2026";
const std::string kHebrew = "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD \u05D2\u05D3\u05D5\u05DC";

class TextGalleyTest : public ::testing::Test {
 protected:
  TextGalleyTest() { attach_window_text(ctx); }

  // One frame; `draw` runs inside a central panel of 800 x 600 points.
  gui::FullOutput frame(const std::function<void(gui::Ui&)>& draw) {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {800, 600});
    return ctx.run(std::move(raw), [&](gui::Context& c) { gui::central_panel(c, draw); });
  }
  EmojiText lay(const std::string& text, float width, size_t rows) {
    EmojiText out;
    frame([&](gui::Ui& ui) { out = text_galley(ui, text, kFont, kInk, width, rows); });
    return out;
  }
  float width_of(const std::string& text) { return lay(text, INFINITY, 1).galley->rect.width(); }

  gui::Context ctx;
};

std::string shown(const EmojiText& t) { return t.galley->text(); }
size_t count_of(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}
const gui::Glyph& last_glyph(const EmojiText& t) { return t.galley->rows.back().row->glyphs.back(); }
bool ends_in_ellipsis(const EmojiText& t) {
  return !t.galley->rows.back().row->glyphs.empty() && last_glyph(t).chr == gui::kEllipsis;
}

TEST_F(TextGalleyTest, TheWindowSetUpRegistersTheEmojiFontThePluginAndTheFonts) {
  const auto& config = tandrel::emoji::EmojiConfig::get();
  ASSERT_TRUE(config.font_data.has_value());
  ASSERT_TRUE(tandrel::emoji::bundled_font().has_value());
  EXPECT_EQ(config.font_data->data(), tandrel::emoji::bundled_font()->data()) << "the program's colour emoji font";
  EXPECT_FALSE(ctx.add_plugin(std::make_shared<tandrel::emoji::EmojiPlugin>())) << "the plugin is there already";
  attach_window_text(ctx);
  frame([](gui::Ui&) {});
  EXPECT_TRUE(ctx.fonts()->definitions().families.contains(gui::FontFamily::named("inter-semibold")));
}

TEST_F(TextGalleyTest, Layouts) {
  const float word = width_of("word");
  const struct {
    const char* label;
    std::string text;
    float width;
    size_t rows;
    std::string shown;  // laid-out text, before any toolkit cut
    std::vector<std::string> emoji;
    size_t min_rows, max_rows;
    bool elided;
  } cases[] = {
      {"plain Latin", "Hello world", INFINITY, 1, "Hello world", {}, 1, 1, false},
      {"empty", "", 100, 1, "", {}, 1, 1, false},
      {"starts with a newline", "\nsecond", 100, 1, "", {}, 1, 1, false},
      {"CR LF: first line only", "first\r\nsecond", 500, 1, "first", {}, 1, 1, false},
      {"a lone CR stays", "first\rsecond", 500, 1, "first\rsecond", {}, 1, 1, false},
      {"Latin cut at one row", "word word word word word", word * 3, 1, "word word word word word", {}, 1, 1, true},
      {"line breaks kept", "one\ntwo\nthree", 500, 5, "one\ntwo\nthree", {}, 3, 3, false},
      {"wrapping at words", "word word word word", word * 2.5f, 5, "word word word word", {}, 2, 4, false},
      {"cut at two rows",
       "word word word word word word",
       word * 2.5f,
       2,
       "word word word word word word",
       {},
       2,
       2,
       true},
      {"emoji", "hi \U0001F600", INFINITY, 1, "hi " + kPlaceholder, {"\U0001F600"}, 1, 1, false},
      {"ZWJ family, skin tone, flag, keycap",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F44D\U0001F3FD \U0001F1EE\U0001F1F9 1\uFE0F\u20E3",
       INFINITY,
       1,
       kPlaceholder + " " + kPlaceholder + " " + kPlaceholder + " " + kPlaceholder,
       {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F44D\U0001F3FD", "\U0001F1EE\U0001F1F9", "1\uFE0F\u20E3"},
       1,
       1,
       false},
      {"emoji on several rows",
       "\U0001F600 a\n\U0001F680 b",
       INFINITY,
       3,
       kPlaceholder + " a\n" + kPlaceholder + " b",
       {"\U0001F600", "\U0001F680"},
       2,
       2,
       false},
      {"right to left, fits", kHebrew, INFINITY, 1, kHebrew, {}, 1, 1, false},
      {"right to left with Latin and emoji",
       "abc \u05D0\u05D1 \U0001F600",
       INFINITY,
       1,
       "abc \u05D0\u05D1 " + kPlaceholder,
       {"\U0001F600"},
       1,
       1,
       false},
      {"right to left on several rows keeps the toolkit's cut",
       kHebrew + "\n" + kHebrew,
       INFINITY,
       1,
       kHebrew,
       {},
       1,
       1,
       false},
  };
  for (const auto& c : cases) {
    EmojiText t = lay(c.text, c.width, c.rows);
    ASSERT_TRUE(t.galley) << c.label;
    EXPECT_EQ(t.text, c.text) << c.label << ": the whole input is kept";
    EXPECT_EQ(shown(t), c.shown) << c.label;
    EXPECT_EQ(t.emoji, c.emoji) << c.label;
    EXPECT_GE(t.galley->rows.size(), c.min_rows) << c.label;
    EXPECT_LE(t.galley->rows.size(), c.max_rows) << c.label;
    EXPECT_EQ(ends_in_ellipsis(t), c.elided) << c.label;
    if (std::isfinite(c.width)) {
      EXPECT_LE(t.galley->rect.width(), c.width) << c.label;
    }
    EXPECT_FLOAT_EQ(t.size().x, t.galley->rect.width()) << c.label;
  }
}

TEST_F(TextGalleyTest, MultiRowTextsWrapAtWordsAndOneRowTextsBreakInsideThem) {
  const std::string text = "alpha beta gamma delta";
  EmojiText wrapped = lay(text, width_of("alpha be"), 6);
  for (const auto& pr : wrapped.galley->rows) {
    ASSERT_FALSE(pr.row->glyphs.empty());
    const auto& first = pr.row->glyphs.front();
    EXPECT_TRUE(first.byte_offset == 0 || text[first.byte_offset - 1] == ' ') << "a row starts at a word";
  }
  // At a word boundary the one row would end after "alpha".
  EmojiText cut = lay("alpha betagamma", width_of("alpha betag"), 1);
  ASSERT_TRUE(ends_in_ellipsis(cut));
  EXPECT_GT(cut.galley->rows[0].row->glyphs.size(), 8u) << "cut inside the second word";
}

TEST_F(TextGalleyTest, RightToLeftTextIsCutAtItsLogicalEnd) {
  const float limit = width_of(kHebrew) * 0.6f;
  EmojiText t = lay(kHebrew, limit, 1);
  const std::string s = shown(t);
  ASSERT_TRUE(s.ends_with(kEllipsis)) << s;
  const std::string kept = s.substr(0, s.size() - kEllipsis.size());
  EXPECT_TRUE(kHebrew.starts_with(kept)) << "a beginning of the text is kept";
  EXPECT_FALSE(kept.ends_with(" ")) << "trailing white space goes before the ellipsis";
  EXPECT_LE(t.galley->rect.width(), limit);
  EXPECT_EQ(t.text, kHebrew);
  // One character more would not fit.
  const std::string longer(kHebrew.substr(
      0, platform::gui::text::byte_index_from_char_index(kHebrew, platform::gui::text::char_count(kept) + 1)));
  std::string next = longer;
  while (next.ends_with(" ")) next.pop_back();
  EXPECT_GT(width_of(next + kEllipsis), limit);
  // The ellipsis stands at the left, where a right-to-left line ends.
  float leftmost = INFINITY;
  const gui::Glyph* ellipsis = nullptr;
  for (const auto& g : t.galley->rows[0].row->glyphs) {
    if (g.advance_width > 0) leftmost = std::min(leftmost, g.pos.x);
    if (g.chr == gui::kEllipsis) ellipsis = &g;
  }
  ASSERT_NE(ellipsis, nullptr);
  EXPECT_FLOAT_EQ(ellipsis->pos.x, leftmost);
}

TEST_F(TextGalleyTest, RightToLeftEdgeCasesAndTheExactLimit) {
  EmojiText alone = lay(kHebrew, 1, 1);
  EXPECT_EQ(shown(alone), kEllipsis) << "not even one letter fits";
  EmojiText fits = lay(kHebrew, width_of(kHebrew), 1);
  EXPECT_EQ(shown(fits), kHebrew) << "a text exactly as wide as the limit fits";
  const std::string four = kHebrew.substr(0, platform::gui::text::byte_index_from_char_index(kHebrew, 4));
  EmojiText exact = lay(kHebrew, width_of(four + kEllipsis), 1);
  EXPECT_EQ(shown(exact), four + kEllipsis) << "a candidate exactly as wide as the limit fits";
}

TEST_F(TextGalleyTest, RightToLeftCutLaysOutLogarithmicallyManyTexts) {
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += kHebrew + " ";
  const size_t n = platform::gui::text::char_count(long_text);
  auto calls = [&] {
    auto s = ctx.fonts()->stats();
    return s.layouts + s.cache_hits;
  };
  uint64_t before = 0, after = 0;
  frame([&](gui::Ui& ui) {
    before = calls();
    (void)text_galley(ui, long_text, kFont, kInk, 200, 1);
    after = calls();
  });
  EXPECT_LE(after - before, uint64_t(std::ceil(std::log2(double(n)))) + 2);
  frame([&](gui::Ui& ui) {
    before = calls();
    (void)text_galley(ui, "a left-to-right text far too wide for its room", kFont, kInk, 50, 1);
    after = calls();
  });
  EXPECT_EQ(after - before, 1u);
}

size_t text_shapes(const gui::FullOutput& out) {
  size_t n = 0;
  for (const auto& s : out.shapes) n += std::holds_alternative<gui::TextShape>(s.shape.v);
  return n;
}

TEST_F(TextGalleyTest, EmojiTextPaintsTheGalleyAndDescribesTheWholeText) {
  ctx.set_accessibility_enabled(true);
  const std::string text = "Two lines\nof text";
  auto out = frame([&](gui::Ui& ui) {
    EmojiText t = text_galley(ui, text, kFont, kInk, 300, 1);
    emoji_text(t, ui, {20, 30}, kInk);
  });
  ASSERT_EQ(text_shapes(out), 1u);
  for (const auto& s : out.shapes) {
    if (const auto* shape = std::get_if<gui::TextShape>(&s.shape.v)) {
      EXPECT_EQ(shape->pos, (gui::Pos2{20, 30}));
      EXPECT_EQ(shape->galley->text(), "Two lines");
      EXPECT_EQ(shape->fallback_color, kInk);
      EXPECT_FALSE(shape->override_text_color.has_value());
    }
  }
  ASSERT_TRUE(out.platform_output.accessibility_tree.has_value());
  bool described = false;
  for (const auto& [id, node] : out.platform_output.accessibility_tree->nodes) {
    described |= node.role == gui::a11y::Role::Label && node.label == text;
  }
  EXPECT_TRUE(described) << "the screen reader gets both lines";

  auto empty = frame([&](gui::Ui& ui) {
    emoji_text(text_galley(ui, "", kFont, kInk, 300, 1), ui, {0, 0}, kInk);
    emoji_text(text_galley(ui, "\nhidden", kFont, kInk, 300, 1), ui, {0, 40}, kInk);
  });
  EXPECT_EQ(text_shapes(empty), 0u) << "no shape for an empty text";
}

TEST_F(TextGalleyTest, LabelTakesItsTextsSizeAndPaintsOnlyWhenVisible) {
  gui::Rect first, hidden;
  auto out = frame([&](gui::Ui& ui) {
    first = label(ui, "Label text", kFont, kInk).rect;
    gui::Ui clipped = ui.child_ui(ui.max_rect(), ui.layout());
    clipped.set_clip_rect(gui::Rect::from_min_size({700, 500}, {10, 10}));
    hidden = label(clipped, "Out of sight", kFont, kInk).rect;
  });
  EXPECT_NEAR(first.width(), width_of("Label text"), 0.05f);
  EXPECT_GT(hidden.width(), 0) << "space is allocated even when nothing is painted";
  EXPECT_EQ(text_shapes(out), 1u);

  gui::Rect narrow;
  frame([&](gui::Ui& ui) {
    gui::Ui none = ui.child_ui(gui::Rect::from_min_size(ui.max_rect().min, {0, 100}), ui.layout());
    narrow = label(none, "No room at all", kFont, kInk).rect;
  });
  EXPECT_NEAR(narrow.width(), width_of(kEllipsis), 0.05f) << "a 1-point limit leaves the ellipsis alone";
  EXPECT_GT(narrow.height(), 0);
}

TEST_F(TextGalleyTest, SelectableLabelRecordsWhatItShowsInTheCopyTranscript) {
  auto state = std::make_shared<transcript::TranscriptState>();
  frame([&](gui::Ui& ui) { selectable_label(ui, "no transcript yet \U0001F600", kFont, kInk); });
  transcript::publish_state(ctx, state);
  gui::Response r;
  frame([&](gui::Ui& ui) { r = selectable_label(ui, "hi \U0001F600 \U0001F44D\U0001F3FD\nrest", kFont, kInk); });
  EXPECT_TRUE(r.sense.click && r.sense.drag);
  std::lock_guard lock(state->mu);
  ASSERT_EQ(state->entries.size(), 1u);
  EXPECT_EQ(state->entries[0], (transcript::TranscriptEntry{{},
                                                            "hi " + kPlaceholder + " " + kPlaceholder,
                                                            {"\U0001F600", "\U0001F44D\U0001F3FD"},
                                                            {},
                                                            std::nullopt,
                                                            std::nullopt}));
}

TEST_F(TextGalleyTest, SelectingAndCopyingASelectableLabel) {
  const std::string text = "copy me";
  gui::Rect rect;
  auto run = [&](std::vector<gui::Event> events) {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {800, 600});
    raw.events = std::move(events);
    return ctx.run(std::move(raw), [&](gui::Context& c) {
      gui::central_panel(c, [&](gui::Ui& ui) { rect = selectable_label(ui, text, kFont, kInk).rect; });
    });
  };
  run({});
  const gui::Pos2 left{rect.min.x + 0.5f, rect.center().y}, right{rect.max.x - 0.5f, rect.center().y};
  run({gui::PointerMovedEvent{left}, gui::PointerButtonEvent{left, gui::PointerButton::Primary, true, {}}});
  run({gui::PointerMovedEvent{right}});
  run({gui::PointerButtonEvent{right, gui::PointerButton::Primary, false, {}}});
  auto out = run({gui::CopyEvent{}});
  std::string copied;
  for (const auto& cmd : out.platform_output.commands) {
    if (const auto* c = std::get_if<gui::output_command::CopyText>(&cmd)) copied = c->text;
  }
  EXPECT_EQ(copied, text);
}

TEST_F(TextGalleyTest, BrokenUtf8NeverStopsLayoutOrPainting) {
  const std::string fragments[] = {"\xED\xA0\x80",
                                   "\xED\xBF\xBF",
                                   "\xC0\xAF",
                                   "\xFF",
                                   "\xF4\x90\x80\x80",
                                   "\xE2\x82",
                                   "\xD7\x90",
                                   "\xD9\x85",
                                   "\U0001F468\u200D",
                                   "\u200D",
                                   "\U0001F3FD",
                                   "\U0001F1EE",
                                   "\uFE0F",
                                   "\u20E3",
                                   "\r",
                                   "\n",
                                   " ",
                                   "a",
                                   "\u2026",
                                   "\u202E",
                                   "\u2067",
                                   "\u2069",
                                   "\u2B1B",
                                   "\U0001F600"};
  std::mt19937 rng(60127);
  for (int round = 0; round < 150; ++round) {
    std::string text;
    const int n = int(rng() % 12);
    for (int i = 0; i < n; ++i) {
      if (rng() % 5 == 0) {
        text += char(rng() % 256);
      } else {
        text += fragments[rng() % std::size(fragments)];
      }
    }
    const float width = std::array{1.0f, 12.0f, 40.0f, 400.0f, INFINITY}[rng() % 5];
    const size_t rows = std::array<size_t, 3>{1, 2, 6}[rng() % 3];
    frame([&](gui::Ui& ui) {
      EmojiText t = text_galley(ui, text, kFont, kInk, width, rows);
      ASSERT_TRUE(t.galley);
      EXPECT_EQ(t.text, text);
      EXPECT_LE(t.emoji.size(), count_of(shown(t), kPlaceholder));
      emoji_text(t, ui, {5, 5}, kInk);
      label(ui, text, kFont, kInk);
      selectable_label(ui, text, kFont, kInk);
    });
  }
}

}  // namespace
}  // namespace velmora::emoji
