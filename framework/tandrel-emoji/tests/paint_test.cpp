// The picture store with its real worker thread, the plugin that rewrites painted texts, and the layout and
// painting helpers, on a headless GUI context with the toolkit's real fonts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/gui/context/context.h"
#include "tandrel/emoji/paint.h"
#include "tandrel/emoji/plugin.h"

namespace tandrel::emoji {
namespace {

namespace gui = platform::gui;
using Kind = PictureLookup::Kind;

// Waits until the worker has delivered `n` results not yet taken.
void wait_for_results(gui::Context& ctx, size_t n) {
  auto state = emoji_state(ctx);
  // A bound for a hung worker only: a loaded machine can take many seconds to rasterise.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(state->mu);
      if (state->finished.size() >= n) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "the worker delivered nothing";
}

size_t pending(gui::Context& ctx) {
  auto state = emoji_state(ctx);
  std::lock_guard lock(state->mu);
  return state->pending.size();
}

TEST(EmojiPictures, PendingThenReadyThenMissingForGraphemesNoFontDraws) {
  gui::Context ctx;
  EXPECT_EQ(emoji_texture(ctx, "\U0001F600").kind, Kind::Pending);
  EXPECT_EQ(emoji_texture(ctx, "\U0001F600").kind, Kind::Pending);
  EXPECT_EQ(emoji_texture(ctx, "q").kind, Kind::Pending);
  EXPECT_EQ(pending(ctx), 2u);
  wait_for_results(ctx, 2);
  auto ready = emoji_texture(ctx, "\U0001F600");
  ASSERT_EQ(ready.kind, Kind::Ready);
  auto meta = ctx.tex_manager()->meta(ready.texture.id());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->name, "emoji-\U0001F600");
  EXPECT_EQ(meta->size[1], kPicturePixels);
  EXPECT_GT(meta->size[0], 0u);
  EXPECT_EQ(pending(ctx), 0u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(emoji_texture(ctx, "q").kind, Kind::Missing);
  EXPECT_EQ(pending(ctx), 0u) << "never sent again";
}

TEST(EmojiPictures, PrefetchSendsEachGraphemeOnce) {
  gui::Context ctx;
  prefetch(ctx, {"\U0001F680", "\U0001F44D\U0001F3FD", "\U0001F1EE\U0001F1F9"});
  EXPECT_EQ(pending(ctx), 3u);
  prefetch(ctx, {"\U0001F680"});
  EXPECT_EQ(pending(ctx), 3u);
  wait_for_results(ctx, 3);
  EXPECT_EQ(emoji_texture(ctx, "\U0001F44D\U0001F3FD").kind, Kind::Ready);
  prefetch(ctx, {"\U0001F680"});
  EXPECT_EQ(pending(ctx), 0u);
}

TEST(EmojiPictures, FittingIntoSlots) {
  struct Case {
    gui::Rect slot;
    size_t w, h;
    gui::Rect want;
  };
  const Case cases[] = {
      {gui::Rect::from_min_size({0, 0}, {24, 20}), 72, 72, gui::Rect::from_center_size({12, 10.4f}, {21.6f, 21.6f})},
      {gui::Rect::from_min_size({0, 0}, {10, 20}), 72, 72, gui::Rect::from_center_size({5, 10.4f}, {10, 10})},
      {gui::Rect::from_min_size({0, 0}, {20, 20}), 72, 72, gui::Rect::from_center_size({10, 10.4f}, {20, 20})},
      {gui::Rect::from_min_size({0, 0}, {20, 20}), 0, 72, gui::Rect::from_center_size({10, 10.4f}, {0, 0})},
  };
  for (const auto& c : cases) {
    auto got = fit_picture(c.slot, c.w, c.h);
    EXPECT_NEAR(got.min.x, c.want.min.x, 1e-4f);
    EXPECT_NEAR(got.min.y, c.want.min.y, 1e-4f);
    EXPECT_NEAR(got.max.x, c.want.max.x, 1e-4f);
    EXPECT_NEAR(got.max.y, c.want.max.y, 1e-4f);
  }
}

struct Frame {
  gui::FullOutput out;
  std::shared_ptr<const gui::Galley> galley;
};

class PluginTest : public ::testing::Test {
 protected:
  PluginTest() { ctx.add_plugin(plugin); }
  // One frame painting `text` (when not empty) at (10, 10).
  Frame frame(const std::string& text, float size = 24) {
    Frame f;
    f.out = ctx.run(gui::RawInput{}, [&](gui::Context& c) {
      if (text.empty()) return;
      f.galley = c.fonts()->layout_no_wrap(text, gui::FontId::proportional(size), gui::Color32::from_gray(255));
      c.layer_painter(gui::LayerId::background()).galley({10, 10}, f.galley, gui::Color32::from_gray(255));
    });
    return f;
  }
  std::shared_ptr<EmojiPlugin> plugin = std::make_shared<EmojiPlugin>();
  gui::Context ctx;
};

const gui::TextShape* text_shape(const gui::ClippedShape& s) { return std::get_if<gui::TextShape>(&s.shape.v); }
const gui::RectShape* picture(const gui::ClippedShape& s) { return std::get_if<gui::RectShape>(&s.shape.v); }

TEST_F(PluginTest, AsciiTextPassesThroughUntouched) {
  auto f = frame("plain text");
  ASSERT_EQ(f.out.shapes.size(), 1u);
  ASSERT_NE(text_shape(f.out.shapes[0]), nullptr);
  EXPECT_EQ(text_shape(f.out.shapes[0])->galley, f.galley);
  EXPECT_EQ(plugin->cached_texts(), 0u);
}

TEST_F(PluginTest, TheEmojiGlyphIsHiddenUnderItsPictureOnceReady) {
  auto first = frame("a\U0001F600b");
  ASSERT_EQ(first.out.shapes.size(), 1u) << "the toolkit's glyph stays while the picture is pending";
  EXPECT_EQ(text_shape(first.out.shapes[0])->galley, first.galley);
  wait_for_results(ctx, 1);

  auto f = frame("a\U0001F600b");
  ASSERT_EQ(f.out.shapes.size(), 2u);
  const auto* text = text_shape(f.out.shapes[0]);
  const auto* pic = picture(f.out.shapes[1]);
  ASSERT_TRUE(text && pic);
  EXPECT_EQ(f.out.shapes[1].clip_rect, f.out.shapes[0].clip_rect);
  ASSERT_TRUE(pic->texture.has_value());
  EXPECT_EQ(ctx.tex_manager()->meta(*pic->texture)->name, "emoji-\U0001F600");
  EXPECT_EQ(pic->fill, (gui::Color32{255, 255, 255, 255}));
  // The emoji's glyph is transparent; its neighbours are not.
  const auto& row = *text->galley->rows[0].row;
  ASSERT_EQ(row.glyphs.size(), 3u);
  for (size_t g = 0; g < 3; ++g) {
    const auto& glyph = row.glyphs[g];
    if (!glyph.is_visible()) continue;
    for (size_t v = glyph.first_vertex; v < glyph.first_vertex + 4; ++v) {
      EXPECT_EQ(row.mesh.vertices[v].color.a == 0, g == 1) << g;
    }
  }
  // The picture sits over the emoji's box, in screen coordinates.
  const auto& e = row.glyphs[1];
  float box_centre = 10 + text->galley->rows[0].pos.x + e.pos.x + e.advance_width / 2;
  EXPECT_NEAR(pic->rect.center().x, box_centre, 0.01f);
  EXPECT_LE(pic->rect.width(), e.advance_width + 0.01f);

  // Reused while on screen; dropped the first frame it is not drawn.
  EXPECT_EQ(plugin->cached_texts(), 1u);
  auto again = frame("a\U0001F600b");
  EXPECT_EQ(again.out.shapes.size(), 2u);
  EXPECT_EQ(plugin->cached_texts(), 1u);
  frame("");
  EXPECT_EQ(plugin->cached_texts(), 0u);
}

TEST_F(PluginTest, SequencesSpacesAndNewlinesPairWithTheirGlyphs) {
  // Zero-width parts of sequences, spaces and rows after a line feed must not shift the glyph pairing.
  const std::string text = "\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1EE\U0001F1F9\n1\uFE0F\u20E3 x \u2764\uFE0F";
  frame(text);
  wait_for_results(ctx, 4);
  auto f = frame(text);
  std::vector<std::string> names;
  for (const auto& s : f.out.shapes) {
    if (const auto* p = picture(s)) names.push_back(ctx.tex_manager()->meta(*p->texture)->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"emoji-\U0001F468\u200D\U0001F469\u200D\U0001F467",
                                             "emoji-\U0001F1EE\U0001F1F9", "emoji-1\uFE0F\u20E3",
                                             "emoji-\u2764\uFE0F"}));
}

TEST_F(PluginTest, OpacityOverrideColourRotationAndTransparentText) {
  frame("\U0001F680");
  wait_for_results(ctx, 1);
  auto f = frame("x\U0001F680");
  ASSERT_EQ(f.out.shapes.size(), 2u);
  auto base = *text_shape(f.out.shapes[0]);
  base.galley = f.galley;

  struct Case {
    const char* what;
    float opacity;
    std::optional<gui::Color32> override_color;
    float angle;
    gui::Color32 text_colour;
    size_t pictures;
    uint8_t tint;
  };
  const Case cases[] = {
      {"half opacity", 0.5f, std::nullopt, 0, gui::Color32::from_gray(255), 1, 128},
      {"override colour", 1.0f, gui::Color32{200, 0, 0, 255}, 0, gui::Color32::from_gray(255), 1, 255},
      {"rotated", 1.0f, std::nullopt, 0.3f, gui::Color32::from_gray(255), 0, 0},
      {"transparent text", 1.0f, std::nullopt, 0, gui::Color32::transparent(), 0, 0},
  };
  for (const auto& c : cases) {
    gui::TextShape t = base;
    t.opacity_factor = c.opacity;
    t.override_text_color = c.override_color;
    t.angle = c.angle;
    t.galley = ctx.fonts()->layout_no_wrap("x\U0001F680", gui::FontId::proportional(24), c.text_colour);
    gui::Shape shape(t);
    EmojiPlugin::Cache current, previous;
    auto pictures = EmojiPlugin::rewrite_shape(current, shape, previous, ctx);
    ASSERT_EQ(pictures.size(), c.pictures) << c.what;
    const auto& out = std::get<gui::TextShape>(shape.v);
    if (c.pictures == 0) {
      EXPECT_EQ(out.galley, t.galley) << c.what;
      continue;
    }
    const auto& rect = std::get<gui::RectShape>(pictures[0].v);
    EXPECT_EQ(rect.fill, (gui::Color32{c.tint, c.tint, c.tint, c.tint})) << c.what;
    if (c.override_color) {
      EXPECT_FALSE(out.override_text_color.has_value());
      const auto& row = *out.galley->rows[0].row;
      const auto& x = row.glyphs[0];
      EXPECT_EQ(row.mesh.vertices[x.first_vertex].color, *c.override_color);
    }
  }
}

TEST_F(PluginTest, LayoutWithPlaceholdersAndSpans) {
  frame("");
  gui::TextFormat format = gui::TextFormat::simple(gui::FontId::proportional(14), gui::Color32::from_gray(255));
  gui::LayoutJob job;
  std::vector<std::string> list;
  EXPECT_EQ(layout_with_emoji(ctx, job, list, "plain", format), 5u);
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(job.sections.size(), 1u);

  gui::LayoutJob job2;
  EXPECT_EQ(layout_with_emoji(ctx, job2, list, "a\U0001F600\U0001F44D", format), 3u);
  EXPECT_EQ(job2.text, "a\u2B1B\u2B1B");
  ASSERT_EQ(job2.sections.size(), 3u);
  EXPECT_EQ(list, (std::vector<std::string>{"\U0001F600", "\U0001F44D"}));
  for (size_t i : {1, 2}) {
    EXPECT_TRUE(job2.sections[i].format.color.is_transparent());
    EXPECT_EQ(job2.sections[i].format.line_height, ctx.fonts()->row_height(format.font_id));
    EXPECT_GT(job2.sections[i].format.font_id.size, format.font_id.size);
  }

  auto [spans_job, spans] = layout_job_with_spans("x\U0001F468\u200D\U0001F469\u200D\U0001F467y", format);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (EmojiSpan{1, 5, "\U0001F468\u200D\U0001F469\u200D\U0001F467"}));
  ASSERT_EQ(spans_job.sections.size(), 3u);
  EXPECT_TRUE(spans_job.sections[1].format.color.is_transparent());
}

TEST_F(PluginTest, PaintingIntoPlaceholdersAndTheTextFallback) {
  frame("");
  emoji_texture(ctx, "\U0001F600");
  emoji_texture(ctx, "z");
  wait_for_results(ctx, 2);
  gui::TextFormat format = gui::TextFormat::simple(gui::FontId::proportional(14), gui::Color32::from_gray(255));
  auto out = ctx.run(gui::RawInput{}, [&](gui::Context& c) {
    gui::LayoutJob job;
    std::vector<std::string> list;
    layout_with_emoji(c, job, list, "hi \U0001F600", format);
    auto galley = c.fonts()->layout_job(job);
    auto painter = c.layer_painter(gui::LayerId::background());
    paint_galley_emoji(c, painter, *galley, {0, 0}, list);
    paint_emoji(c, painter, "z", gui::Rect::from_min_size({100, 0}, {20, 20}));
  });
  ASSERT_EQ(out.shapes.size(), 2u);
  const auto* pic = picture(out.shapes[0]);
  ASSERT_NE(pic, nullptr);
  EXPECT_TRUE(pic->texture.has_value());
  const auto* fallback = text_shape(out.shapes[1]);
  ASSERT_NE(fallback, nullptr) << "a grapheme without a picture is drawn as text";
  EXPECT_EQ(fallback->galley->text(), "z");
  EXPECT_NEAR(fallback->visual_bounding_rect().center().x, 110, 3);
}

}  // namespace
}  // namespace tandrel::emoji
