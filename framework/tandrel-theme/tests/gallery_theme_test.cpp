// The widget gallery drawn under Xvfb in every shipped palette and both base palettes, against committed
// references, and a theme change whose animation frames are captured and compared: it starts as the old
// theme, uncovers the new one from the centre, and ends as the new theme.
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <string>
#include <variant>

#include "gallery.h"
#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/display_suite.h"
#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/screenshot.h"
#include "tandrel/theme/palette.h"
#include "tandrel/theme/presets.h"
#include "tandrel/theme/transition.h"

namespace tandrel::theme {
namespace {

namespace gui = platform::gui;
constexpr std::array<uint32_t, 2> kSize{320, 240};

struct Named {
  std::string slug;
  Palette palette;
};

std::vector<Named> every_palette() {
  std::vector<Named> out{{"base_dark", base_palette(PaletteBase::Dark)},
                         {"base_light", base_palette(PaletteBase::Light)}};
  for (const ShippedPalette& p : shipped_palettes()) {
    std::string slug;
    for (char c : p.name.substr(0, p.name.size() - 5)) slug += c == ' ' ? '_' : char(std::tolower(c));
    out.push_back({slug, parse_palette_file(p.text).value()});
  }
  return out;
}

// Draws frames of the gallery and keeps what the painter needs across them.
class Screen {
 public:
  explicit Screen(std::unique_ptr<gui::gl::GlPainter> painter) : painter_(std::move(painter)) {}

  // One frame at `time`; `body` runs inside it before the gallery, `after` after it. Returns the pixels.
  gui::ColorImage frame(double time, const std::function<void(gui::Context&)>& before = {},
                        const std::function<void(gui::Context&)>& after = {}) {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {float(kSize[0]), float(kSize[1])});
    raw.time = time;
    raw.events = std::exchange(pending_, {});
    gui::FullOutput out = ctx.run(std::move(raw), [&](gui::Context& c) {
      if (before) before(c);
      gui::gallery::show_gallery(c, state_);
      if (after) after(c);
    });
    auto prims = ctx.tessellate(std::move(out.shapes), out.pixels_per_point);
    painter_->clear(kSize, gui::Color32::black());
    painter_->paint_and_update_textures(kSize, out.pixels_per_point, prims, out.textures_delta);
    auto shot = std::make_shared<const gui::ColorImage>(painter_->read_screen_rgba(kSize));
    // Screenshots reach the next frame's input, as the shell delivers them.
    for (const auto& cmd : out.root().commands) {
      if (const auto* s = std::get_if<gui::viewport_command::Screenshot>(&cmd))
        pending_.push_back(gui::ScreenshotEvent{gui::root_viewport_id(), s->user_data, shot});
    }
    return *shot;
  }

  gui::Context ctx;

 private:
  std::unique_ptr<gui::gl::GlPainter> painter_;
  gui::gallery::GalleryState state_;
  std::vector<gui::Event> pending_;
};

class GalleryThemes : public platform::gui::testing::DisplaySuite<> {
 protected:
  std::unique_ptr<Screen> open_screen() {
    auto window = platform::gui::testing::GlWindow::open(platform::gui::testing::GlFlavour::Gl32Core, int(kSize[0]),
                                                         int(kSize[1]));
    EXPECT_TRUE(window.has_value()) << window.error();
    if (!window) return nullptr;
    window_ = std::move(*window);
    auto painter = gui::gl::GlPainter::create_for_current_context();
    EXPECT_THAT(painter, velmora_test::IsOk());
    if (!painter) return nullptr;
    return std::make_unique<Screen>(std::move(*painter));
  }
  std::unique_ptr<platform::gui::testing::GlWindow> window_;
};

TEST_F(GalleryThemes, EveryPaletteDrawsLikeItsReference) {
  ASSERT_NE(xvfb_, nullptr) << start_error_;
  auto screen = open_screen();
  ASSERT_NE(screen, nullptr);
  for (const Named& named : every_palette()) {
    apply_palette(screen->ctx, named.palette);
    gui::ColorImage shot;
    for (int i = 0; i < 3; ++i) shot = screen->frame(10.0);
    // The panels, most of the screen, are filled with the palette's own colour.
    const auto panel = std::count(shot.pixels.begin(), shot.pixels.end(), named.palette.panel);
    EXPECT_GT(double(panel), 0.3 * double(shot.pixels.size())) << named.slug;
    auto cmp = platform::gui::testing::compare_with_reference(shot, "tests/reference/gallery_" + named.slug + ".png",
                                                              GUI_ARTIFACT_DIR, "gallery_" + named.slug);
    EXPECT_TRUE(cmp.matches) << named.slug << ": " << cmp.message;
  }
}

// Share of pixels of `a` within `threshold` of `b` in the column range [x0, x1).
double same_share(const gui::ColorImage& a, const gui::ColorImage& b, size_t x0, size_t x1, int threshold = 8) {
  size_t same = 0, all = 0;
  for (size_t y = 0; y < a.height(); ++y) {
    for (size_t x = x0; x < x1; ++x) {
      const gui::Color32 p = a.pixels[y * a.width() + x], q = b.pixels[y * b.width() + x];
      const int d = std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
      same += d <= threshold;
      ++all;
    }
  }
  return all ? double(same) / double(all) : 0;
}

TEST_F(GalleryThemes, AThemeChangeAnimatesFromTheOldFrameToTheNewOne) {
  ASSERT_NE(xvfb_, nullptr) << start_error_;
  auto screen = open_screen();
  ASSERT_NE(screen, nullptr);
  const Palette from = parse_palette_file(shipped_palettes()[2].text).value();  // Nord, dark
  const Palette to = parse_palette_file(shipped_palettes()[0].text).value();    // Catppuccin Latte, light
  ThemeTransition transition;
  apply_palette(screen->ctx, from);
  for (int i = 0; i < 2; ++i) screen->frame(10.0);
  const gui::ColorImage old_frame = screen->frame(10.0);

  // The change: the old palette stays while the capture is pending, the new one comes with the shot.
  bool applied = false;
  auto change = [&](gui::Context& c) {
    transition.begin(c);
    if (!transition.poll(c) && !applied) {
      apply_palette(c, to);
      applied = true;
    }
  };
  auto paint = [&](gui::Context& c) { transition.paint(c); };
  const gui::ColorImage asked = screen->frame(10.0, change, paint);
  EXPECT_FALSE(applied);
  EXPECT_GT(same_share(asked, old_frame, 0, kSize[0]), 0.999);
  const double t0 = 10.016;
  const gui::ColorImage first = screen->frame(t0, change, paint);
  ASSERT_TRUE(applied);
  ASSERT_EQ(transition.phase(), ThemeTransition::Phase::Showing);
  // At the start the old screenshot covers all but the slanted centre line.
  EXPECT_GT(same_share(first, old_frame, 0, kSize[0]), 0.97);

  const gui::ColorImage mid = screen->frame(t0 + 0.21, {}, paint);
  const gui::ColorImage end = screen->frame(t0 + 0.43, {}, paint);
  EXPECT_EQ(transition.phase(), ThemeTransition::Phase::Idle);
  const gui::ColorImage settled = screen->frame(t0 + 0.43);
  // Halfway the middle shows the new theme and the sides still show the old one.
  EXPECT_GT(same_share(mid, settled, 150, 170), 0.95);
  EXPECT_GT(same_share(mid, old_frame, 0, 10), 0.95);
  EXPECT_GT(same_share(mid, old_frame, kSize[0] - 10, kSize[0]), 0.95);
  EXPECT_LT(same_share(mid, old_frame, 150, 170), 0.5);
  EXPECT_GT(same_share(end, settled, 0, kSize[0]), 0.999);
  auto cmp = platform::gui::testing::compare_with_reference(mid, "tests/reference/transition_mid.png", GUI_ARTIFACT_DIR,
                                                            "transition_mid");
  EXPECT_TRUE(cmp.matches) << cmp.message;
}

}  // namespace
}  // namespace tandrel::theme
