// Text in many scripts and colour emoji at several sizes, with the framework's fonts and the emoji plugin,
// rendered through GL under Xvfb and compared with a committed reference.
#include <SDL.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <chrono>
#include <thread>

#include "platform/gui/context/context.h"
#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/display_suite.h"
#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/screenshot.h"
#include "tandrel/emoji/paint.h"
#include "tandrel/emoji/plugin.h"
#include "tandrel/fonts/fonts.h"

namespace tandrel::emoji {
namespace {

namespace gui = platform::gui;
constexpr std::array<uint32_t, 2> kSize{640, 360};

constexpr const char* kLines[] = {
    "Latin \u00E9\u00E8 \u041F\u0440\u0438\u0432\u0435\u0442 \u0393\u03B5\u03B9\u03AC \U0001F600\U0001F44D\U0001F3FD",
    "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 \u0928\u092E\u0938\u094D\u0924\u0947 "
    "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35 \u4F60\u597D \uC548\uB155",
    "\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1EE\U0001F1F9 1\uFE0F\u20E3 \u2764\uFE0F \U0001F3F3\uFE0F\u200D\U0001F308",
};

class EmojiScreenshot : public gui::testing::DisplaySuite<> {};

TEST_F(EmojiScreenshot, MixedScriptsAndEmojiRenderLikeTheReference) {
  ASSERT_NE(xvfb_, nullptr) << start_error_;
  auto window = gui::testing::GlWindow::open(gui::testing::GlFlavour::Gl32Core, int(kSize[0]), int(kSize[1]));
  ASSERT_TRUE(window.has_value()) << window.error();
  auto painter = gui::gl::GlPainter::create_for_current_context();
  ASSERT_THAT(painter, velmora_test::IsOk());

  gui::Context ctx;
  ctx.set_fonts(fonts::install(fonts::FontSetup{}));
  ctx.add_plugin(std::make_shared<EmojiPlugin>());
  gui::TexturesDelta textures;
  auto run = [&] {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {float(kSize[0]), float(kSize[1])});
    raw.time = 1.0;
    auto out = ctx.run(std::move(raw), [&](gui::Context& c) {
      auto p = c.layer_painter(gui::LayerId::background());
      p.rect_filled(gui::Rect::from_min_size({0, 0}, {float(kSize[0]), float(kSize[1])}), {},
                    gui::Color32::from_rgb(250, 250, 250));
      float y = 8;
      for (float size : {14.0f, 22.0f, 34.0f}) {
        for (const char* line : kLines) {
          auto g = c.fonts()->layout_no_wrap(line, gui::FontId::proportional(size), gui::Color32::from_rgb(20, 20, 30));
          p.galley({8, y}, g, gui::Color32::from_rgb(20, 20, 30));
          y += g->size().y;
        }
      }
    });
    textures.append(std::move(out.textures_delta));
    return out;
  };
  run();
  // Every picture is made on the worker: wait until all are ready (no lookup answers pending).
  auto state = emoji_state(ctx);
  for (int i = 0; i < 2000; ++i) {
    run();
    std::lock_guard lock(state->mu);
    if (state->pending.empty() && state->finished.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto out = run();
  size_t pictures = 0;
  for (const auto& s : out.shapes) pictures += std::holds_alternative<gui::RectShape>(s.shape.v);
  // Seven emoji per size, plus the background.
  EXPECT_EQ(pictures, 3u * 7u + 1u);

  auto prims = ctx.tessellate(std::move(out.shapes), out.pixels_per_point);
  (*painter)->clear(kSize, gui::Color32::black());
  (*painter)->paint_and_update_textures(kSize, out.pixels_per_point, prims, textures);
  gui::ColorImage shot = (*painter)->read_screen_rgba(kSize);
  auto cmp = gui::testing::compare_with_reference(shot, "tests/reference/mixed_text_and_emoji.png",
                                                  EMOJI_ARTIFACT_DIR, "mixed_text_and_emoji");
  EXPECT_TRUE(cmp.matches) << cmp.message;
}

}  // namespace
}  // namespace tandrel::emoji
