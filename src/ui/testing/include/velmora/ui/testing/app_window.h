// Test helper: the whole window of an application-state fixture on the suite's private X server, painted
// with OpenGL each frame, with the program's bundled fonts; frames report whether a text was painted and keep
// the accessibility tree, so tests find controls by their labels and click them with real pointer events.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/display_suite.h"
#include "platform/gui/testing/gl_window.h"
#include "tandrel/fonts/fonts.h"

namespace velmora::ui::testing {

inline platform::gui::FontDefinitions bundled_fonts() {
  static const std::optional<tandrel::fonts::SystemInterfaceFont> none;
  static const std::vector<tandrel::fonts::FallbackFace> no_fallbacks;
  tandrel::fonts::FontSetup setup;
  setup.system_fallbacks = false;
  return tandrel::fonts::install(setup, {&none, &no_fallbacks, platform::gui::FontDefinitions::empty()});
}

// The shape, or one inside it, is the laid-out text.
inline bool paints(const platform::gui::Shape& shape, std::string_view text) {
  if (const auto* t = std::get_if<platform::gui::TextShape>(&shape.v)) return t->galley && t->galley->text() == text;
  if (const auto* many = std::get_if<std::vector<platform::gui::Shape>>(&shape.v))
    return std::any_of(many->begin(), many->end(), [&](const platform::gui::Shape& s) { return paints(s, text); });
  return false;
}

// `Fixture` provides `app` (the App) and is a GoogleTest fixture.
template <class Fixture>
class AppWindow : public platform::gui::testing::DisplaySuite<Fixture> {
 protected:
  static constexpr std::array<std::uint32_t, 2> kSize{900, 700};

  void SetUp() override {
    namespace gui = platform::gui;
    ASSERT_NE(this->xvfb_, nullptr) << this->start_error_;
    auto window = gui::testing::GlWindow::open(gui::testing::GlFlavour::Gl32Core, int(kSize[0]), int(kSize[1]));
    ASSERT_TRUE(window.has_value()) << window.error();
    window_ = std::move(*window);
    auto painter = gui::gl::GlPainter::create_for_current_context();
    ASSERT_TRUE(painter.has_value());
    painter_ = std::move(*painter);
    ctx.set_fonts(bundled_fonts());
    ctx.set_accessibility_enabled(true);
  }
  void TearDown() override {
    painter_.reset();
    window_.reset();
  }
  // One painted frame of the window; whether the text was drawn.
  bool frame(std::vector<platform::gui::Event> events = {}, std::string_view look_for = {}) {
    namespace gui = platform::gui;
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {float(kSize[0]), float(kSize[1])});
    raw.time = time_ += 1.0 / 60;
    raw.events = std::move(events);
    gui::FullOutput out = ctx.run(std::move(raw), [&](gui::Context& c) {
      this->app->update(&c);
      this->app->ui(c);
    });
    if (out.platform_output.accessibility_tree) tree_ = *out.platform_output.accessibility_tree;
    const bool found = !look_for.empty() && std::any_of(out.shapes.begin(), out.shapes.end(),
                                                        [&](const auto& s) { return paints(s.shape, look_for); });
    auto prims = ctx.tessellate(std::move(out.shapes), out.pixels_per_point);
    painter_->clear(kSize, gui::Color32::black());
    painter_->paint_and_update_textures(kSize, out.pixels_per_point, prims, out.textures_delta);
    return found;
  }
  void settle() {
    for (int i = 0; i < 4; ++i) frame();
  }
  void click(platform::gui::Pos2 p) {
    namespace gui = platform::gui;
    frame({gui::PointerMovedEvent{p}});
    frame({gui::PointerButtonEvent{p, gui::PointerButton::Primary, true, {}}});
    frame({gui::PointerButtonEvent{p, gui::PointerButton::Primary, false, {}}});
  }
  // Where the last frame put the control with this accessible label.
  std::optional<platform::gui::Rect> bounds(std::string_view label) const {
    for (const auto& [id, n] : tree_.nodes)
      if (n.label == label) return n.bounds;
    return std::nullopt;
  }

  platform::gui::Context ctx;

 private:
  std::unique_ptr<platform::gui::testing::GlWindow> window_;
  std::unique_ptr<platform::gui::gl::GlPainter> painter_;
  platform::gui::a11y::Tree tree_;
  double time_ = 100.0;
};

}  // namespace velmora::ui::testing
