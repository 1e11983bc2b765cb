// Texts laid out by text_galley and painted by emoji_text, rendered through GL under Xvfb in a context set
// up as the window's: the emoji come out as colour pixels at their placeholders (also in right-to-left
// text, where the placeholder moves), and the text around them stays the grey of its ink.
#include "tandrel/emoji/paint.h"

#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/gui/context/context.h"
#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/layout/ui.h"
#include "platform/gui/testing/display_suite.h"
#include "platform/gui/testing/gl_window.h"
#include "velmora/emoji/emoji_text.h"

namespace velmora::emoji {
namespace {

namespace gui = platform::gui;
constexpr std::array<uint32_t, 2> kSize{480, 200};
const gui::FontId kFont = gui::FontId::proportional(28);
const gui::Color32 kInk = gui::Color32::from_gray(40);

struct Painted {
  std::string text;
  gui::Pos2 pos;
  EmojiText laid;
};

// Where each placeholder of a galley painted at `pos` stands, in window points.
std::vector<gui::Rect> placeholder_rects(const EmojiText& t, gui::Pos2 pos) {
  std::vector<gui::Rect> out;
  for (const auto& pr : t.galley->rows) {
    for (const auto& g : pr.row->glyphs) {
      if (g.chr != tandrel::emoji::kPlaceholder) continue;
      out.push_back(
          gui::Rect::from_min_size(pos + pr.pos.to_vec2() + gui::Vec2{g.pos.x, 0}, {g.advance_width, pr.row->size.y}));
    }
  }
  return out;
}

size_t chromatic_pixels(const gui::ColorImage& shot, gui::Rect r) {
  size_t n = 0;
  for (size_t y = size_t(std::max(0.0f, r.min.y)); y < std::min<size_t>(size_t(r.max.y), shot.size[1]); ++y) {
    for (size_t x = size_t(std::max(0.0f, r.min.x)); x < std::min<size_t>(size_t(r.max.x), shot.size[0]); ++x) {
      const auto& p = shot.pixels[y * shot.size[0] + x];
      int hi = std::max({p.r, p.g, p.b}), lo = std::min({p.r, p.g, p.b});
      n += hi - lo > 60;
    }
  }
  return n;
}

void render_and_check() {
  auto window = gui::testing::GlWindow::open(gui::testing::GlFlavour::Gl32Core, int(kSize[0]), int(kSize[1]));
  ASSERT_TRUE(window.has_value()) << window.error();
  auto painter = gui::gl::GlPainter::create_for_current_context();
  ASSERT_THAT(painter, velmora_test::IsOk());

  gui::Context ctx;
  attach_window_text(ctx);
  std::mutex mu;
  std::condition_variable cv;
  bool repaint = false;
  ctx.set_request_repaint_callback([&](const gui::RequestRepaintInfo&) {
    std::lock_guard lock(mu);
    repaint = true;
    cv.notify_all();
  });

  std::vector<Painted> texts = {
      {"Hi \U0001F600 there", {10, 10}, {}},
      {"\u05E9\u05DC\u05D5\u05DD \U0001F680", {10, 60}, {}},
      {"\U0001F3F3\uFE0F\u200D\U0001F308 \U0001F1EE\U0001F1F9 \U0001F44D\U0001F3FD", {10, 110}, {}},
  };
  gui::TexturesDelta textures;
  auto run = [&] {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {float(kSize[0]), float(kSize[1])});
    auto out = ctx.run(std::move(raw), [&](gui::Context& c) {
      gui::Rect screen = c.screen_rect();
      gui::Ui ui(c, gui::LayerId::background(), gui::Id::make("paint"), screen, screen);
      ui.painter().rect_filled(screen, {}, gui::Color32::white());
      for (auto& t : texts) {
        t.laid = text_galley(ui, t.text, kFont, kInk, 460, 1);
        emoji_text(t.laid, ui, t.pos, kInk);
      }
    });
    textures.append(std::move(out.textures_delta));
    return out;
  };
  // The pictures are made on the framework's worker, which asks for a repaint as each is done.
  auto state = tandrel::emoji::emoji_state(ctx);
  for (;;) {
    {
      std::lock_guard lock(mu);
      repaint = false;
    }
    run();
    {
      std::lock_guard lock(state->mu);
      if (state->pending.empty() && state->finished.empty()) break;
    }
    std::unique_lock lock(mu);
    // A bound for a hung worker only.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return repaint; })) << "no picture came";
  }
  auto out = run();

  auto prims = ctx.tessellate(std::move(out.shapes), out.pixels_per_point);
  (*painter)->clear(kSize, gui::Color32::black());
  (*painter)->paint_and_update_textures(kSize, out.pixels_per_point, prims, textures);
  gui::ColorImage shot = (*painter)->read_screen_rgba(kSize);
  ASSERT_FLOAT_EQ(out.pixels_per_point, 1.0f);

  for (const auto& t : texts) {
    auto slots = placeholder_rects(t.laid, t.pos);
    ASSERT_EQ(slots.size(), t.laid.emoji.size()) << t.text;
    for (const auto& slot : slots) {
      EXPECT_GT(chromatic_pixels(shot, slot), size_t(slot.area() * 0.2f)) << t.text << ": a colour picture";
    }
    // Outside the placeholders only the grey ink and the white page.
    gui::Rect whole = t.laid.galley->rect.translate(t.pos.to_vec2());
    size_t outside = chromatic_pixels(shot, whole);
    for (const auto& slot : slots) outside -= std::min(outside, chromatic_pixels(shot, slot.expand(1)));
    EXPECT_LT(outside, 8u) << t.text;
  }
  // Right to left: the rocket follows the word logically, so it stands at the left.
  auto rtl = placeholder_rects(texts[1].laid, texts[1].pos);
  ASSERT_EQ(rtl.size(), 1u);
  EXPECT_LT(rtl[0].center().x, texts[1].laid.galley->rect.translate(texts[1].pos.to_vec2()).center().x);
}

class EmojiPaint : public gui::testing::DisplaySuite<> {};

TEST_F(EmojiPaint, EmojiGlyphsBecomeColourPixels) {
  ASSERT_NE(xvfb_, nullptr) << start_error_;
  // The GL driver's thread-local blocks go with the thread that drew: the leak check at exit misreads
  // those the main thread would keep.
  std::thread drawing(render_and_check);
  drawing.join();
}

}  // namespace
}  // namespace velmora::emoji
