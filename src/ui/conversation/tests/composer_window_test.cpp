// The whole window on a private X server with a recorder for the worker: a link typed into the composer of
// an open chat is asked for after the typing pause, its preview card is painted when the worker answers, a
// real click on its remove button hides it, and the text goes out with Enter.
#include <SDL.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/display_suite.h"
#include "platform/gui/testing/gl_window.h"
#include "tandrel/fonts/fonts.h"
#include "velmora/ui/conversation/conversation.h"

namespace velmora::ui::conversation {
namespace {

namespace gui = platform::gui;
using C = backend::WorkerCommand;
using R = backend::WorkerReport;

constexpr std::array<std::uint32_t, 2> kSize{900, 700};

gui::FontDefinitions bundled_fonts() {
  static const std::optional<tandrel::fonts::SystemInterfaceFont> none;
  static const std::vector<tandrel::fonts::FallbackFace> no_fallbacks;
  tandrel::fonts::FontSetup setup;
  setup.system_fallbacks = false;
  return tandrel::fonts::install(setup, {&none, &no_fallbacks, gui::FontDefinitions::empty()});
}

bool paints(const gui::Shape& shape, std::string_view text) {
  if (const auto* t = std::get_if<gui::TextShape>(&shape.v)) return t->galley && t->galley->text() == text;
  if (const auto* many = std::get_if<std::vector<gui::Shape>>(&shape.v))
    return std::any_of(many->begin(), many->end(), [&](const gui::Shape& s) { return paints(s, text); });
  return false;
}

class ComposerWindow : public gui::testing::DisplaySuite<app::testing::AppFixture> {
 protected:
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr) << start_error_;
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
  bool frame(std::vector<gui::Event> events = {}, std::string_view look_for = {}) {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {float(kSize[0]), float(kSize[1])});
    raw.time = time_ += 1.0 / 60;
    raw.events = std::move(events);
    gui::FullOutput out = ctx.run(std::move(raw), [&](gui::Context& c) {
      app->update(&c);
      app->ui(c);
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
  void click(gui::Pos2 p) {
    frame({gui::PointerMovedEvent{p}});
    frame({gui::PointerButtonEvent{p, gui::PointerButton::Primary, true, {}}});
    frame({gui::PointerButtonEvent{p, gui::PointerButton::Primary, false, {}}});
  }
  std::optional<gui::Rect> bounds(std::string_view label) const {
    for (const auto& [id, n] : tree_.nodes)
      if (n.label == label) return n.bounds;
    return std::nullopt;
  }

  gui::Context ctx;

 private:
  std::unique_ptr<gui::testing::GlWindow> window_;
  std::unique_ptr<gui::gl::GlPainter> painter_;
  gui::a11y::Tree tree_;
  double time_ = 100.0;
};

TEST_F(ComposerWindow, ALinkIsPreviewedRemovedAndTheTextSent) {
  start();
  const std::string chat = "4915100000003@s.whatsapp.net";
  workers.report("1", R{R::LinkState{backend::LinkState::of(backend::LinkState::Kind::Connected)}});
  workers.report("1", R{R::AccountMeta{false}});
  workers.report("1", R{R::Chats{{app::testing::row(chat, 3000)}}});
  settle();
  click(app->screen.chat_rows.at(chat).center());
  settle();
  (void)workers.take("1");
  ASSERT_GT(app->screen.composer.width(), 0);
  click(app->screen.composer.center());
  ASSERT_TRUE(ctx.has_focus(app::App::composer_id()));
  frame({gui::TextEvent{"read https://example.com/news"}});
  settle();
  EXPECT_TRUE(app::testing::only<C::FetchLinkPreview>(workers.take("1")).empty());  // still typing
  advance(std::chrono::seconds(1));
  settle();
  const auto asked = app::testing::only<C::FetchLinkPreview>(workers.take("1"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(frame({}, "Loading preview\u2026"));
  backend::FetchedLinkPreview preview;
  preview.url = asked[0].link;
  preview.title = "Today's news";
  workers.report("1", R{R::LinkPreview{asked[0].link, preview}});
  settle();
  EXPECT_TRUE(frame({}, "Today's news"));
  const auto remove = bounds("Remove link preview");
  ASSERT_TRUE(remove.has_value());
  click(remove->center());
  settle();
  EXPECT_FALSE(frame({}, "Today's news"));
  click(app->screen.composer.center());
  frame({gui::KeyEvent{gui::Key::Enter, std::nullopt, true, false, {}}});
  frame({gui::KeyEvent{gui::Key::Enter, std::nullopt, false, false, {}}});
  const auto sent = app::testing::only<C::SendText>(workers.take("1"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message.text, "read https://example.com/news");
  EXPECT_FALSE(sent[0].message.preview.has_value());  // removed: the text goes without it
}

}  // namespace
}  // namespace velmora::ui::conversation
