// Text in several scripts, painted through the real atlas, tessellator and GL painter on a private Xvfb, and
// compared with the committed reference.
#include <SDL.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/display_suite.h"
#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/screenshot.h"
#include "platform/gui/testing/xvfb.h"
#include "platform/gui/text/fonts.h"
#include "test_fonts.h"

namespace platform::gui {
namespace {

using platform::gui::testing::GlFlavour;
using velmora_test::IsOk;

constexpr std::array<uint32_t, 2> kSize{480, 300};
const Color32 kBackground = Color32::from_rgb(30, 32, 36);
const Color32 kInk = Color32::from_rgb(235, 235, 230);

struct Sample {
  std::vector<ClippedShape> shapes;
  std::vector<Rect> line_boxes;  // on screen, one per line of the sample
};

Sample sample(Fonts& fonts) {
  Sample s;
  s.shapes.push_back({Rect::everything(), Shape::rect_filled({{0, 0}, {480, 300}}, {}, kBackground)});
  float y = 8;
  auto add = [&](LayoutJob job) {
    auto g = fonts.layout_job(std::move(job));
    Pos2 pos{10, y};
    TextShape t;
    t.pos = pos;
    t.galley = g;
    t.fallback_color = kInk;
    s.shapes.push_back({Rect::everything(), Shape(t)});
    s.line_boxes.push_back(g->rect.translate(pos.to_vec2()));
    y += g->size().y + 6;
  };
  const FontId body = FontId::proportional(18);
  add(LayoutJob::simple(
      "Velmora \u2014 \u041f\u0440\u0438\u0432\u0435\u0442, \u0393\u03b5\u03b9\u03ac \u03c3\u03bf\u03c5", body, kInk,
      460));
  add(
      LayoutJob::simple("\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645  "
                        "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd",
                        body, kInk, 460));
  add(
      LayoutJob::simple("\u0928\u092e\u0938\u094d\u0924\u0947 \u0915\u094d\u0937\u0924\u094d\u0930\u093f\u092f  "
                        "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a",
                        body, kInk, 460));
  add(LayoutJob::simple(
      "\U0001F44D\U0001F3FD \U0001F1EE\U0001F1F9 \U0001F468\u200D\U0001F469\u200D\U0001F467 \u2B1B 1\uFE0F\u20E3", body,
      kInk, 460));
  LayoutJob formats;
  TextFormat plain = TextFormat::simple(FontId::proportional(15), kInk);
  TextFormat italic = plain;
  italic.italics = true;
  TextFormat under = plain;
  under.underline = {1, Color32::from_rgb(90, 170, 255)};
  TextFormat strike = plain;
  strike.strikethrough = {1, Color32::from_rgb(255, 120, 90)};
  TextFormat marked = plain;
  marked.background = Color32::from_rgb(0, 92, 128);
  TextFormat mono = TextFormat::simple(FontId::monospace(13), Color32::from_rgb(150, 220, 150));
  TextFormat small = TextFormat::simple(FontId::proportional(10), kInk);
  small.valign = Align::Max;
  formats.append("italic", 0, italic);
  formats.append(" underlined", 0, under);
  formats.append(" struck", 0, strike);
  formats.append(" marked", 0, marked);
  formats.append(" code()", 0, mono);
  formats.append(" small", 4, small);
  add(formats);
  LayoutJob para = LayoutJob::simple(
      "A paragraph that wraps at word boundaries and is cut with an ellipsis once it runs past its second row of text.",
      FontId::proportional(14), kInk, 300);
  para.wrap.max_rows = 2;
  add(para);
  return s;
}

class TextRenderTest : public testing::DisplaySuite<::testing::TestWithParam<GlFlavour>> {};

TEST_P(TextRenderTest, SampleMatchesReference) {
  ASSERT_NE(xvfb_, nullptr) << start_error_;
  auto window = testing::GlWindow::open(GetParam(), int(kSize[0]), int(kSize[1]));
  ASSERT_TRUE(window.has_value()) << window.error();
  auto painter = gl::GlPainter::create_for_current_context();
  ASSERT_THAT(painter, IsOk());

  Fonts fonts(testing::test_definitions(), 1.0f);
  Sample s = sample(fonts);
  TexturesDelta delta;
  auto atlas = fonts.take_atlas_delta();
  ASSERT_TRUE(atlas.has_value());
  delta.set.push_back({TextureId::managed(0), std::move(*atlas)});
  TessellationOptions options;
  auto size = fonts.atlas_size();
  options.font_tex_size = {float(size[0]), float(size[1])};
  auto prims = tessellate_shapes(1.0f, options, s.shapes);
  (*painter)->clear(kSize, Color32::black());
  (*painter)->paint_and_update_textures(kSize, 1.0f, prims, delta);
  ColorImage shot = (*painter)->read_screen_rgba(kSize);

  // Every line left ink inside its box and none far outside the sample.
  for (size_t i = 0; i < s.line_boxes.size(); ++i) {
    Rect box = s.line_boxes[i];
    size_t inked = 0;
    for (size_t y = size_t(box.min.y); y < size_t(box.max.y) && y < kSize[1]; ++y) {
      for (size_t x = size_t(box.min.x); x < size_t(box.max.x) && x < kSize[0]; ++x) {
        Color32 c = shot.at(x, y);
        inked += std::abs(int(c.r) - int(kBackground.r)) + std::abs(int(c.g) - int(kBackground.g)) > 60;
      }
    }
    EXPECT_GT(inked, 60u) << "line " << i;
  }
  EXPECT_EQ(shot.at(470, 290), kBackground);

  const std::string name = std::string("text_sample_") + (GetParam() == GlFlavour::Gl21Compat ? "gl21" : "gl32core");
  auto cmp = testing::compare_with_reference(shot, "tests/reference/text_sample.png", GUI_ARTIFACT_DIR, name,
                                             GetParam() == GlFlavour::Gl32Core);
  EXPECT_TRUE(cmp.matches) << cmp.message;
}

INSTANTIATE_TEST_SUITE_P(Paths, TextRenderTest, ::testing::Values(GlFlavour::Gl21Compat, GlFlavour::Gl32Core),
                         [](const auto& info) { return info.param == GlFlavour::Gl21Compat ? "gl21" : "gl32core"; });

}  // namespace
}  // namespace platform::gui
