// The conversation drawn headless from a real application state whose worker is a recorder: the copy of a
// message selection, and the message list's requests for older history, its "Newest message" button and its
// accessible name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app_fixture.h"
#include "velmora/ui/context_setup.h"
#include "velmora/ui/conversation/album_notices.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui::conversation {
namespace {

using app::testing::AppFixture;
using R = backend::WorkerReport;
using testing::Screen;

constexpr std::int64_t kNow = 1'765'972'800;  // 2025-12-17 12:00 UTC

struct UtcZone {
  UtcZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
} const utc_zone;

const Palette& dark() { return tandrel::theme::base_palette(tandrel::theme::PaletteBase::Dark); }

class ConversationList : public AppFixture {
 protected:
  const std::string chat_id = "4915112345678@s.whatsapp.net";
  Screen s{{{0, 0}, {640, 600}}};
  void SetUp() override { start(); }
  void open(std::size_t messages, std::uint32_t unread = 0) {
    setup_ui_context(s.ctx);
    archive::ChatRow r = app::testing::row(chat_id, kNow - 60, unread);
    r.name = "Ann";
    workers.report("1", R{R::Chats{{r}}});
    frame();
    app->actions.push_back(app::action::OpenChat{chat_id, "", false});
    frame();
    std::vector<archive::StoredMessage> page;
    for (std::size_t i = 0; i < messages; ++i) {
      auto m = app::testing::message(chat_id, "m" + std::to_string(i), kNow - 3 * 86400 + 600 * std::int64_t(i),
                                     "message " + std::to_string(i));
      m.sender = chat_id;
      page.push_back(std::move(m));
    }
    workers.report("1", R{R::ChatMessagesChanged{chat_id, std::move(page), false, true}});
    frame();
    (void)workers.take("1");
  }
  gui::FullOutput draw(std::vector<gui::Event> events = {}) {
    return s.frame([&](gui::Ui& ui) { conversation(*app, ui, dark()); }, std::move(events));
  }
  // Turns the wheel over the messages: positive moves toward older messages.
  void wheel(float dy) {
    const gui::Pos2 over{320, 200};
    draw({gui::PointerMovedEvent{over}, gui::MouseWheelEvent{gui::MouseWheelUnit::Point, {0, dy}, {}, {}}});
  }
  std::vector<app::action::LoadOlderMessages> older() {
    std::vector<app::action::LoadOlderMessages> out;
    for (const auto& a : app->actions)
      if (const auto* p = std::get_if<app::action::LoadOlderMessages>(&a)) out.push_back(*p);
    return out;
  }
  std::optional<gui::a11y::NodeInfo> node_labelled(const gui::FullOutput& out, std::string_view label) {
    if (!out.platform_output.accessibility_tree) return std::nullopt;
    for (const auto& [id, node] : out.platform_output.accessibility_tree->nodes)
      if (node.label == label) return node;
    return std::nullopt;
  }
};

TEST_F(ConversationList, AShortListAsksForOlderMessagesALongOneOnlyNearTheTop) {
  open(3);
  app->actions.clear();
  draw();
  auto asked = older();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].chat, chat_id);
  EXPECT_FALSE(asked[0].explicit_request);

  open(300);
  for (int i = 0; i < 3; ++i) draw();
  app->actions.clear();
  draw();
  EXPECT_TRUE(older().empty()) << "at the end of a long list";
  EXPECT_TRUE(app->follow_newest[1]);
  // The user scrolls up to the top: no longer following, so the request is an explicit one.
  for (int i = 0; i < 200; ++i) {
    app->actions.clear();
    wheel(4000);
    if (!older().empty()) break;
  }
  asked = older();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].explicit_request);
  EXPECT_FALSE(app->follow_newest[0]);
  EXPECT_FALSE(app->follow_newest[1]);
}

TEST_F(ConversationList, NewestMessageButtonBringsTheListBackToItsEnd) {
  open(300, 4);
  s.ctx.set_accessibility_enabled(true);
  for (int i = 0; i < 3; ++i) draw();
  EXPECT_FALSE(node_labelled(draw(), "Newest message")) << "hidden at the end";
  for (int i = 0; i < 5; ++i) wheel(600);
  const auto out = draw();
  ASSERT_TRUE(node_labelled(out, "Newest message"));
  EXPECT_FALSE(app->follow_newest[1]);
  // The list describes itself by the chat's title.
  const auto list = node_labelled(out, "Messages with Ann");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->role, gui::a11y::Role::List);
  // The button sits 34 points in from the list's bottom right corner.
  const gui::Pos2 button = node_labelled(out, "Newest message")->bounds.center();
  const gui::Rect list_area = list->bounds;
  EXPECT_NEAR(button.x, list_area.max.x - 34, 0.5f);
  EXPECT_NEAR(button.y, list_area.max.y - 34, 0.5f);
  app->actions.clear();
  bool jumped = false;
  for (int attempt = 0; attempt < 3 && !jumped; ++attempt) {
    s.click([&](gui::Ui& ui) { conversation(*app, ui, dark()); }, button);
    for (const auto& a : app->actions) jumped |= std::holds_alternative<app::action::JumpToNewest>(a);
  }
  ASSERT_TRUE(jumped);
  for (auto& a : app->actions) app->perform_action(std::move(a), &s.ctx);
  app->actions.clear();
  EXPECT_TRUE(app->follow_newest[0]);
  for (int i = 0; i < 3; ++i) draw();
  EXPECT_TRUE(app->follow_newest[1]);
  EXPECT_FALSE(node_labelled(draw(), "Newest message"));
}

TEST_F(ConversationList, ATimerChangeIsANoticePillAndReactionsShowUnderTheBubble) {
  open(2);
  auto timer = app::testing::message(chat_id, "velmora-timer-1", kNow - 30);
  timer.sender = chat_id;
  timer.content = content::kind::DisappearingTimer{604800};
  auto own = timer;
  own.id = "velmora-timer-2";
  own.from_me = true;
  own.timestamp += 1;
  own.content = content::kind::DisappearingTimer{0};
  auto liked = app::testing::message(chat_id, "liked", kNow - 20, "nice");
  liked.sender = chat_id;
  liked.reactions = {{"111@s.whatsapp.net", false, "\U0001F44D"}, {"222@s.whatsapp.net", false, "\U0001F44D"}};
  workers.report("1", R{R::ChatMessagesChanged{chat_id, {timer, own, liked}, false, true}});
  frame();
  s.ctx.set_accessibility_enabled(true);
  for (int i = 0; i < 3; ++i) draw();
  const auto out = draw();
  EXPECT_TRUE(node_labelled(out, "Ann changed the disappearing messages setting to 7 days"));
  EXPECT_TRUE(node_labelled(out, "You turned off disappearing messages"));
  // Notices are no bubbles.
  const auto state = message_list_state(s.ctx);
  for (const auto& b : state->drawn) EXPECT_FALSE(b.message_id.starts_with("velmora-timer-")) << b.message_id;
  bool chip = false;
  for (const auto& shape : out.shapes)
    if (const auto* t = std::get_if<gui::TextShape>(&shape.shape.v); t && t->galley->text() == "\U0001F44D 2")
      chip = true;
  EXPECT_TRUE(chip) << "two thumbs-up make one chip with a count";
}

TEST_F(ConversationList, SelectedMessagesAreCopiedInListOrder) {
  open(3);
  EXPECT_EQ(selected_messages_text(*app), std::nullopt);
  app->message_selection.emplace(chat_id, std::vector<std::string>{"m2", "m0"});
  const auto text = selected_messages_text(*app);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[12:00, 12/14/2025] Ann: message 0\n[12:20, 12/14/2025] Ann: message 2");
  // A selection of another chat, or of nothing loaded, copies nothing.
  app->message_selection.emplace("other@s.whatsapp.net", std::vector<std::string>{"m0"});
  EXPECT_EQ(selected_messages_text(*app), std::nullopt);
  app->message_selection.emplace(chat_id, std::vector<std::string>{"gone"});
  EXPECT_EQ(selected_messages_text(*app), std::nullopt);
}

}  // namespace
}  // namespace velmora::ui::conversation
