#include "tandrel/theme/transition.h"

#include <gtest/gtest.h>

#include <variant>

namespace tandrel::theme {
namespace {

namespace gui = platform::gui;
using Phase = ThemeTransition::Phase;

// Headless frames: the screenshot the transition asks for is delivered with the next frame's input, as
// the shell does; `deliver` off plays a toolkit without the facility.
struct Window {
  gui::Context ctx;
  ThemeTransition transition;
  std::vector<gui::Event> next_events;
  bool deliver = true;
  std::optional<gui::Mesh> painted;
  int screenshots_asked = 0;
  bool repaint_wanted = false;

  // Runs `body` in a frame at `time`; returns what poll() said when body called it.
  void frame(double time, const std::function<void(gui::Context&)>& body = {}) {
    gui::RawInput raw;
    raw.time = time;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {320, 200});
    raw.events = std::exchange(next_events, {});
    gui::FullOutput out = ctx.run(std::move(raw), [&](gui::Context& c) {
      if (body) body(c);
      transition.paint(c);
    });
    painted.reset();
    repaint_wanted = out.root().repaint_delay < gui::kNoRepaint;
    for (const gui::ClippedShape& s : out.shapes) {
      if (const auto* m = std::get_if<gui::Mesh>(&s.shape.v); m && transition.texture() == m->texture_id) painted = *m;
    }
    for (const auto& cmd : out.root().commands) {
      const auto* shot = std::get_if<gui::viewport_command::Screenshot>(&cmd);
      if (shot == nullptr) continue;
      ++screenshots_asked;
      if (deliver)
        next_events.push_back(gui::ScreenshotEvent{
            gui::root_viewport_id(), shot->user_data,
            std::make_shared<const gui::ColorImage>(gui::ColorImage::filled({320, 200}, gui::Color32::white()))});
    }
  }
  bool change(double time) {
    bool pending = false;
    frame(time, [&](gui::Context& c) {
      transition.begin(c);
      pending = transition.poll(c);
    });
    return pending;
  }
};

TEST(ThemeTransition, CapturesThenUncoversTheNewThemeAndFreesTheTexture) {
  Window w;
  EXPECT_TRUE(w.change(1.0));  // never applied in the frame that asks for the screenshot
  EXPECT_EQ(w.transition.phase(), Phase::Capturing);
  EXPECT_EQ(w.screenshots_asked, 1);
  EXPECT_FALSE(w.change(1.016));      // the next frame brings it: apply now
  EXPECT_EQ(w.screenshots_asked, 1);  // a begin while capturing asks for nothing more
  ASSERT_EQ(w.transition.phase(), Phase::Showing);
  const gui::TextureId texture = *w.transition.texture();
  EXPECT_TRUE(w.ctx.tex_manager()->meta(texture).has_value());
  EXPECT_EQ(w.ctx.tex_manager()->meta(texture)->name, "tandrel-theme-transition");
  ASSERT_TRUE(w.painted.has_value());
  EXPECT_EQ(w.painted->vertices.size(), 16u);
  EXPECT_TRUE(w.painted->is_valid());
  w.frame(1.016 + 0.2);
  EXPECT_EQ(w.transition.phase(), Phase::Showing);
  EXPECT_TRUE(w.repaint_wanted);
  w.frame(1.016 + 0.4201);
  EXPECT_EQ(w.transition.phase(), Phase::Idle);
  EXPECT_FALSE(w.painted.has_value());
  EXPECT_FALSE(w.repaint_wanted);
  EXPECT_FALSE(w.ctx.tex_manager()->meta(texture).has_value());
}

TEST(ThemeTransition, WithoutAScreenshotTheThemeChangesAfterAQuarterSecond) {
  Window w;
  w.deliver = false;
  EXPECT_TRUE(w.change(1.0));
  EXPECT_TRUE(w.change(1.2));
  EXPECT_FALSE(w.change(1.26));
  EXPECT_EQ(w.transition.phase(), Phase::Idle);
  EXPECT_FALSE(w.transition.texture().has_value());
}

TEST(ThemeTransition, ASecondChangeStartsOverWithAFreshCapture) {
  Window w;
  w.frame(0.9);
  const size_t textures_before = w.ctx.tex_manager()->num_allocated();
  w.change(1.0);
  w.change(1.016);
  const gui::TextureId first = *w.transition.texture();
  EXPECT_TRUE(w.change(1.116));  // 0.1 s later: the first animation stops at once
  EXPECT_FALSE(w.ctx.tex_manager()->meta(first).has_value());
  EXPECT_EQ(w.transition.phase(), Phase::Capturing);
  EXPECT_FALSE(w.painted.has_value());  // the second capture shows no overlay
  EXPECT_FALSE(w.change(1.132));
  EXPECT_EQ(w.transition.phase(), Phase::Showing);
  w.frame(1.132 + 0.41);
  EXPECT_EQ(w.transition.phase(), Phase::Showing);  // its full length
  w.transition.reset();
  EXPECT_EQ(w.ctx.tex_manager()->num_allocated(), textures_before);
}

TEST(ThemeTransition, TheSplitBandAndTheCircle) {
  const gui::Rect screen = gui::Rect::from_min_size({0, 0}, {400, 300});
  const float s = 0.09f * 300, big_d = s + 200 + 4;
  auto band_edges = [](const gui::Mesh& m) {
    // The first vertex of each edge's feather quad lies on the edge line at the top.
    return std::pair{m.vertices[0].pos.x, m.vertices[8].pos.x};
  };
  const gui::Mesh start = split_mesh(screen, 0, gui::TextureId::managed(1));
  EXPECT_EQ(start.vertices.size(), 16u);
  EXPECT_EQ(start.indices.size(), 24u);
  EXPECT_FLOAT_EQ(band_edges(start).first, 200 + s);
  EXPECT_FLOAT_EQ(band_edges(start).second, 200 + s);
  const gui::Mesh half = split_mesh(screen, 0.5f, gui::TextureId::managed(1));
  EXPECT_FLOAT_EQ(band_edges(half).second - band_edges(half).first, big_d);  // half-width D/2
  const gui::Mesh end = split_mesh(screen, 1, gui::TextureId::managed(1));
  EXPECT_LT(end.vertices[0].pos.x - s, 0.0f);  // both bands beyond the sides
  EXPECT_GT(end.vertices[8].pos.x - s, 400.0f);
  // The screenshot covers the screen one to one; the new theme shows at the edge, the old beside it.
  EXPECT_FLOAT_EQ(half.vertices[0].uv.x, half.vertices[0].pos.x / 400);
  EXPECT_EQ(half.vertices[0].color, gui::Color32::transparent());
  EXPECT_EQ(half.vertices[1].color, gui::Color32::white());

  const gui::Mesh circle = circle_mesh(screen, 0.5f, gui::TextureId::managed(1));
  EXPECT_EQ(circle.vertices.size(), 288u);
  EXPECT_TRUE(circle.is_valid());
  EXPECT_EQ(circle.vertices[0].color, gui::Color32::transparent());
  EXPECT_EQ(circle.vertices[96].color, gui::Color32::white());
  const float r = 250, g = (r + 48) * (1 - 0.125f);
  EXPECT_NEAR(circle.vertices[0].pos.x - 200, g, 1e-3);
  EXPECT_NEAR(circle.vertices[192].pos.x - 200, r + 96, 1e-3);
}

TEST(ThemeTransition, TheCircleRunsLonger) {
  Window w;
  w.transition.circle = true;
  w.change(1.0);
  w.change(1.016);
  ASSERT_TRUE(w.painted.has_value());
  EXPECT_EQ(w.painted->vertices.size(), 288u);
  w.frame(1.016 + 0.5);
  EXPECT_EQ(w.transition.phase(), Phase::Showing);
  w.frame(1.016 + 0.6001);
  EXPECT_EQ(w.transition.phase(), Phase::Idle);
}

}  // namespace
}  // namespace tandrel::theme
