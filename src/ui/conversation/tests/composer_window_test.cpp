// The whole window on a private X server with a recorder for the worker: a link typed into the composer of
// an open chat is asked for after the typing pause, its preview card is painted when the worker answers, a
// real click on its remove button hides it, and the text goes out with Enter.
#include <SDL.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/testing/app_window.h"

namespace velmora::ui::conversation {
namespace {

namespace gui = platform::gui;
using C = backend::WorkerCommand;
using R = backend::WorkerReport;

using ComposerWindow = testing::AppWindow<app::testing::AppFixture>;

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
