// The whole window on a private X server with a recorder for the worker: a thousand chats arrive, one of
// them with five hundred messages; a click on its row opens it, its newest messages show, and text typed
// into the composer goes to the worker when Enter is pressed.
#include <SDL.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/testing/app_window.h"

namespace velmora::ui::chats {
namespace {

namespace gui = platform::gui;
using backend::LinkState;
using C = backend::WorkerCommand;
using R = backend::WorkerReport;

using ChatWindow = testing::AppWindow<app::testing::AppFixture>;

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
