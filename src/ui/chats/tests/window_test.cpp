// The whole window on a private X server with a recorder for the worker: a thousand chats arrive, one of
// them with five hundred messages; a click on its row opens it, its newest messages show, and text typed
// into the composer goes to the worker when Enter is pressed.
#include <SDL.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/display_suite.h"
#include "platform/gui/testing/gl_window.h"
#include "tandrel/fonts/fonts.h"
#include "velmora/ui/conversation/conversation.h"

namespace velmora::ui::chats {
namespace {

namespace gui = platform::gui;
using backend::LinkState;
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

bool shows(const gui::Shape& shape, std::string_view text) {
  if (const auto* t = std::get_if<gui::TextShape>(&shape.v)) return t->galley && t->galley->text() == text;
  if (const auto* many = std::get_if<std::vector<gui::Shape>>(&shape.v))
    return std::any_of(many->begin(), many->end(), [&](const gui::Shape& s) { return shows(s, text); });
  return false;
}

class ChatWindow : public gui::testing::DisplaySuite<app::testing::AppFixture> {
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
  }
  void TearDown() override {
    painter_.reset();
    window_.reset();
  }
  // One frame of the window, painted; whether the text was drawn.
  bool frame(std::vector<gui::Event> events = {}, std::string_view look_for = {}) {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {float(kSize[0]), float(kSize[1])});
    raw.time = time_ += 1.0 / 60;
    raw.events = std::move(events);
    gui::FullOutput out = ctx.run(std::move(raw), [&](gui::Context& c) {
      app->update(&c);
      app->ui(c);
    });
    const bool found = !look_for.empty() && std::any_of(out.shapes.begin(), out.shapes.end(), [&](const auto& s) {
      return shows(s.shape, look_for);
    });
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

  gui::Context ctx;

 private:
  std::unique_ptr<gui::testing::GlWindow> window_;
  std::unique_ptr<gui::gl::GlPainter> painter_;
  double time_ = 100.0;
};

TEST_F(ChatWindow, ClickAChatOfAThousandSeeItsMessagesTypeAndSend) {
  start();
  workers.report("1", R{R::LinkState{LinkState::of(LinkState::Kind::Connected)}});
  const std::string big = "4915100000003@s.whatsapp.net";
  std::vector<archive::ChatRow> rows;
  // Newest first, as the worker lists them.
  for (int i = 0; i < 1000; ++i)
    rows.push_back(app::testing::row(std::to_string(4915100000000 + i) + "@s.whatsapp.net", 3000 - i));
  workers.report("1", R{R::Chats{rows}});
  settle();
  ASSERT_TRUE(app->screen.chat_rows.contains(big));
  EXPECT_LT(app->screen.chat_rows.size(), 30u);  // only the rows on screen

  click(app->screen.chat_rows.at(big).center());
  const auto opened = workers.take("1");
  ASSERT_EQ(app::testing::only<C::OpenChat>(opened).size(), 1u);
  EXPECT_EQ(app::testing::only<C::OpenChat>(opened)[0].chat, big);
  std::vector<archive::StoredMessage> page;
  for (int i = 0; i < 500; ++i) {
    auto m = app::testing::message(big, "m" + std::to_string(i), 4000 + i, "note " + std::to_string(i));
    m.from_me = i % 2 == 0;
    m.sender = m.from_me ? "" : big;
    page.push_back(std::move(m));
  }
  workers.report("1", R{R::ChatMessagesChanged{big, std::move(page), false, true}});
  settle();
  EXPECT_TRUE(frame({}, "note 499"));
  EXPECT_FALSE(frame({}, "note 0"));  // far above: not laid out
  const auto state = conversation::message_list_state(ctx);
  EXPECT_LT(state->laid_out, 200u);
  for (const auto& b : state->drawn) EXPECT_FALSE(b.description.empty()) << b.message_id;

  ASSERT_GT(app->screen.composer.width(), 0);
  click(app->screen.composer.center());
  ASSERT_TRUE(ctx.has_focus(app::App::composer_id()));
  frame({gui::TextEvent{"hello there"}});
  frame({gui::KeyEvent{gui::Key::Enter, std::nullopt, true, false, {}}});
  frame({gui::KeyEvent{gui::Key::Enter, std::nullopt, false, false, {}}});
  const auto sent = app::testing::only<C::SendText>(workers.take("1"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chat, big);
  EXPECT_EQ(sent[0].message.text, "hello there");
  EXPECT_TRUE(app->composer.text.empty());
}

}  // namespace
}  // namespace velmora::ui::chats
