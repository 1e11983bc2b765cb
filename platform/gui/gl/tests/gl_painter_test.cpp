#define GL_GLEXT_PROTOTYPES 1
#include "platform/gui/gl/gl_painter.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/gui/image/decode.h"
#include "platform/gui/testing/display_suite.h"
#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/screenshot.h"
#include "platform/gui/testing/xvfb.h"
#include "scene.h"

namespace platform::gui::gl {
namespace {

using platform::gui::testing::GlFlavour;
using platform::gui::testing::GlWindow;
using platform::gui::testing::XvfbServer;
using velmora_test::IsOk;

constexpr const char* kReference = "tests/reference/scene.png";

std::string flavour_name(GlFlavour f) { return f == GlFlavour::Gl21Compat ? "gl21" : "gl32core"; }

class GlPainterTest : public testing::DisplaySuite<::testing::TestWithParam<GlFlavour>> {
 protected:
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr) << start_error_;
    auto w = GlWindow::open(GetParam(), int(testing::kSceneSize[0]), int(testing::kSceneSize[1]));
    ASSERT_TRUE(w.has_value()) << w.error();
    window_ = std::move(*w);
    auto p = GlPainter::create_for_current_context();
    ASSERT_THAT(p, IsOk());
    painter_ = std::move(*p);
  }
  void TearDown() override {
    painter_.reset();
    window_.reset();
  }

  std::unique_ptr<GlWindow> window_;
  std::unique_ptr<GlPainter> painter_;
};

TEST_P(GlPainterTest, RunsTheRequestedGlPath) {
  std::string version = window_->version();
  if (GetParam() == GlFlavour::Gl21Compat) {
    EXPECT_TRUE(version.starts_with("2.1")) << version;
    EXPECT_EQ(painter_->shader_version(), ShaderVersion::Glsl120);
    EXPECT_STREQ(painter_->shader_version_directive(), "#version 120");
  } else {
    EXPECT_GE(version[0], '3') << version;
    EXPECT_EQ(painter_->shader_version(), ShaderVersion::Glsl140);
    EXPECT_STREQ(painter_->shader_version_directive(), "#version 140");
  }
}

TEST_P(GlPainterTest, SceneMatchesReferenceScreenshot) {
  std::string seen_version;
  PaintCallbackInfo seen_info;
  PaintCallback cb;
  cb.callback = [&](const PaintCallbackInfo& info, const GlCallbackContext& ctx) {
    seen_version = ctx.shader_version;
    seen_info = info;
    // Foreign GL: scribble a solid square and leave the state in a mess.
    auto vp = info.viewport_in_pixels();
    glEnable(GL_SCISSOR_TEST);
    glScissor(vp[0], vp[1], vp[2], vp[3]);
    glClearColor(0.0f, 0.8f, 0.2f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ZERO);
    glUseProgram(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glViewport(0, 0, 1, 1);
    glScissor(0, 0, 1, 1);
    glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
  };
  TexturesDelta delta;
  delta.set.push_back({TextureId::managed(0), ImageDelta{testing::scene_atlas(), TextureOptions::linear(), {}}});
  delta.set.push_back({testing::kChecker, ImageDelta{testing::scene_checker(), TextureOptions::nearest(), {}}});
  auto prims = tessellate_shapes(1.0f, {}, testing::scene_shapes(cb));
  painter_->clear(testing::kSceneSize, Color32::black());
  painter_->paint_and_update_textures(testing::kSceneSize, 1.0f, prims, delta);
  ColorImage shot = painter_->read_screen_rgba(testing::kSceneSize);
  ASSERT_EQ(shot.size, (std::array<size_t, 2>{320, 240}));

  EXPECT_EQ(seen_version, painter_->shader_version_directive());
  EXPECT_EQ(seen_info.viewport, (Rect{{150, 72}, {180, 102}}));
  EXPECT_EQ(seen_info.screen_size_px, testing::kSceneSize);

  // Spot checks against what the scene must look like, independent of the reference.
  EXPECT_EQ(shot.at(70, 50), Color32::from_rgb(240, 240, 235));  // card fill
  EXPECT_EQ(shot.at(5, 5), Color32::from_rgb(30, 32, 36));       // background
  EXPECT_EQ(shot.at(155, 95), (Color32{0, 204, 51, 255}));       // callback square, not under the overlay
  EXPECT_EQ(shot.at(200, 80), Color32::from_rgb(30, 32, 36));    // circle part outside its clip rect
  EXPECT_EQ(shot.at(200, 100), Color32::from_rgb(255, 0, 255));  // circle part inside it
  Color32 over = shot.at(175, 90);                               // translucent overlay on the callback square
  EXPECT_NEAR(over.g, 102, 2);
  EXPECT_NEAR(over.b, 153, 2);
  EXPECT_EQ(shot.at(18, 182), Color32::from_rgb(220, 40, 40));  // checker texel (0, 0)

  auto cmp = testing::compare_with_reference(shot, kReference, GUI_ARTIFACT_DIR, "scene_" + flavour_name(GetParam()),
                                             GetParam() == GlFlavour::Gl32Core);
  EXPECT_TRUE(cmp.matches) << cmp.message;
}

// A horizontal gradient across the whole screen, far shallower than one 8-bit step per pixel, so it bands.
std::vector<ClippedPrimitive> gradient_primitives() {
  const float w = float(testing::kSceneSize[0]), h = float(testing::kSceneSize[1]);
  const Color32 left = Color32::from_rgb(100, 20, 200), right = Color32::from_rgb(108, 24, 200);
  Mesh m;
  m.colored_vertex({0, 0}, left);
  m.colored_vertex({w, 0}, right);
  m.colored_vertex({w, h}, right);
  m.colored_vertex({0, h}, left);
  m.add_triangle(0, 1, 2);
  m.add_triangle(0, 2, 3);
  return {{Rect::everything(), std::move(m)}};
}

ColorImage paint_gradient(GlPainter& painter) {
  TexturesDelta delta;
  delta.set.push_back({TextureId::managed(0), ImageDelta{testing::scene_atlas(), TextureOptions::linear(), {}}});
  painter.clear(testing::kSceneSize, Color32::black());
  painter.paint_and_update_textures(testing::kSceneSize, 1.0f, gradient_primitives(), delta);
  return painter.read_screen_rgba(testing::kSceneSize);
}

// Mean number of value changes between horizontal neighbours, per row, in the red channel.
double changes_per_row(const ColorImage& img) {
  size_t changes = 0;
  for (size_t y = 0; y < img.height(); ++y) {
    for (size_t x = 1; x < img.width(); ++x) changes += img.at(x, y).r != img.at(x - 1, y).r;
  }
  return double(changes) / double(img.height());
}

TEST_P(GlPainterTest, DitherBreaksUpGradientBandsAndKeepsTheMean) {
  ASSERT_FALSE(painter_->dithering());
  ColorImage banded = paint_gradient(*painter_);
  painter_->set_dithering(true);
  EXPECT_TRUE(painter_->dithering());
  ColorImage dithered = paint_gradient(*painter_);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  // Eight steps across the screen: a handful of band edges per row without dither, many with it.
  EXPECT_LE(changes_per_row(banded), 9.0);
  EXPECT_GE(changes_per_row(dithered), 60.0);
  // Local averages (16 x 16 blocks) stay those of the plain gradient; no pixel moves by more than one step,
  // and the constant blue channel is exact.
  for (size_t by = 0; by < banded.height(); by += 16) {
    for (size_t bx = 0; bx < banded.width(); bx += 16) {
      double sum_banded[2] = {}, sum_dithered[2] = {};
      for (size_t y = by; y < by + 16; ++y) {
        for (size_t x = bx; x < bx + 16; ++x) {
          const Color32 a = banded.at(x, y), b = dithered.at(x, y);
          sum_banded[0] += a.r, sum_banded[1] += a.g;
          sum_dithered[0] += b.r, sum_dithered[1] += b.g;
          ASSERT_LE(std::abs(a.r - b.r), 1) << x << "," << y;
          ASSERT_LE(std::abs(a.g - b.g), 1) << x << "," << y;
          ASSERT_EQ(b.b, 200) << x << "," << y;
          ASSERT_EQ(b.a, 255) << x << "," << y;
        }
      }
      for (int c = 0; c < 2; ++c) {
        EXPECT_NEAR(sum_dithered[c] / 256, sum_banded[c] / 256, 1.0) << "block " << bx << "," << by << " channel " << c;
      }
    }
  }
}

TEST_P(GlPainterTest, DitherOffPaintsExactlyThePlainOutput) {
  auto paint_scene = [&] {
    PaintCallback cb{{{0, 0}, {1, 1}}, [](const PaintCallbackInfo&, const GlCallbackContext&) {}};
    TexturesDelta delta;
    delta.set.push_back({TextureId::managed(0), ImageDelta{testing::scene_atlas(), TextureOptions::linear(), {}}});
    delta.set.push_back({testing::kChecker, ImageDelta{testing::scene_checker(), TextureOptions::nearest(), {}}});
    auto prims = tessellate_shapes(1.0f, {}, testing::scene_shapes(cb));
    painter_->clear(testing::kSceneSize, Color32::black());
    painter_->paint_and_update_textures(testing::kSceneSize, 1.0f, prims, delta);
    return painter_->read_screen_rgba(testing::kSceneSize);
  };
  ColorImage before = paint_scene();
  painter_->set_dithering(true);
  ColorImage dithered = paint_scene();
  painter_->set_dithering(false);
  ColorImage after = paint_scene();
  EXPECT_TRUE(before.pixels == after.pixels);
  // The dither shows in the soft shadow, while flat 8-bit colours stay put.
  EXPECT_FALSE(before.pixels == dithered.pixels);
  EXPECT_EQ(dithered.at(70, 50), Color32::from_rgb(240, 240, 235));  // card fill
  EXPECT_EQ(dithered.at(5, 5), Color32::from_rgb(30, 32, 36));       // background
  EXPECT_EQ(dithered.at(200, 100), Color32::from_rgb(255, 0, 255));  // clipped circle
}

TEST_P(GlPainterTest, CallbacksCannotLeakGlState) {
  struct Seen {
    GLint program, texture, src, dst, array_buffer;
    GLboolean blend, mask_g;
  };
  auto snapshot = [] {
    Seen s{};
    glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture);
    glGetIntegerv(GL_BLEND_SRC_RGB, &s.src);
    glGetIntegerv(GL_BLEND_DST_RGB, &s.dst);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.array_buffer);
    s.blend = glIsEnabled(GL_BLEND);
    GLboolean mask[4];
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    s.mask_g = mask[1];
    return s;
  };
  Seen first{}, second{};
  PaintCallback messy{{{0, 0}, {10, 10}}, [&](const PaintCallbackInfo&, const GlCallbackContext&) {
                        first = snapshot();
                        glUseProgram(0);
                        glDisable(GL_BLEND);
                        glBlendFunc(GL_ZERO, GL_ONE);
                        glBindBuffer(GL_ARRAY_BUFFER, 0);
                        glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_TRUE);
                      }};
  PaintCallback probe{{{0, 0}, {10, 10}},
                      [&](const PaintCallbackInfo&, const GlCallbackContext&) { second = snapshot(); }};
  // The caller's own state survives the whole paint too.
  glDisable(GL_BLEND);
  glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
  std::vector<ClippedPrimitive> prims = {{Rect::everything(), messy}, {Rect::everything(), probe}};
  painter_->paint_primitives(testing::kSceneSize, 1.0f, prims);
  EXPECT_NE(first.program, 0);
  EXPECT_EQ(second.program, first.program);
  EXPECT_EQ(second.src, first.src);
  EXPECT_EQ(second.dst, first.dst);
  EXPECT_EQ(second.array_buffer, first.array_buffer);
  EXPECT_EQ(second.blend, GL_TRUE);
  EXPECT_EQ(second.mask_g, GL_TRUE);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  GLfloat clear[4];
  glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
  EXPECT_FLOAT_EQ(clear[2], 0.75f);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_P(GlPainterTest, TexturesPatchFreeAndIgnoreUnknownIds) {
  TextureId id = TextureId::managed(5);
  painter_->set_texture(id, {ColorImage::filled({4, 4}, Color32::from_rgb(255, 0, 0)), TextureOptions::nearest(), {}});
  painter_->set_texture(id, {ColorImage::filled({2, 2}, Color32::from_rgb(0, 0, 255)), TextureOptions::nearest(),
                             std::array<size_t, 2>{2, 2}});
  // An out-of-bounds patch is dropped rather than handed to GL.
  painter_->set_texture(id, {ColorImage::filled({2, 2}, Color32::white()), {}, std::array<size_t, 2>{3, 3}});
  Mesh m;
  m.texture_id = id;
  m.add_rect_with_uv({{0, 0}, {40, 40}}, {{0, 0}, {1, 1}}, Color32::white());
  Mesh unknown = m;
  unknown.texture_id = TextureId::managed(77);
  Mesh broken = m;
  broken.indices.push_back(1000);  // points past the vertices
  broken.indices.push_back(0);
  broken.indices.push_back(1);
  broken.vertices[0].color = Color32::from_rgb(0, 255, 0);
  std::vector<ClippedPrimitive> prims = {
      {Rect::everything(), m}, {Rect::everything(), unknown}, {Rect::everything(), broken}};
  painter_->clear(testing::kSceneSize, Color32::black());
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  painter_->paint_primitives(testing::kSceneSize, 1.0f, prims);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  ColorImage shot = painter_->read_screen_rgba(testing::kSceneSize);
  EXPECT_EQ(shot.at(5, 5), Color32::from_rgb(255, 0, 0));
  EXPECT_EQ(shot.at(35, 35), Color32::from_rgb(0, 0, 255));
  painter_->free_texture(id);
  EXPECT_FALSE(painter_->has_texture(id));
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_P(GlPainterTest, PixelsPerPointScalesGeometry) {
  TexturesDelta delta;
  delta.set.push_back({TextureId::managed(0), ImageDelta{testing::scene_atlas(), {}, {}}});
  auto prims = tessellate_shapes(
      2.0f, {}, {{Rect::everything(), Shape::rect_filled({{10, 10}, {20, 20}}, {}, Color32::white())}});
  painter_->clear(testing::kSceneSize, Color32::black());
  painter_->paint_and_update_textures(testing::kSceneSize, 2.0f, prims, delta);
  ColorImage shot = painter_->read_screen_rgba(testing::kSceneSize);
  EXPECT_EQ(shot.at(21, 21), Color32::white());
  EXPECT_EQ(shot.at(38, 38), Color32::white());
  EXPECT_EQ(shot.at(41, 30), Color32::black());
  EXPECT_EQ(shot.at(18, 30), Color32::black());
}

INSTANTIATE_TEST_SUITE_P(Paths, GlPainterTest, ::testing::Values(GlFlavour::Gl21Compat, GlFlavour::Gl32Core),
                         [](const auto& info) { return flavour_name(info.param); });

}  // namespace
}  // namespace platform::gui::gl
