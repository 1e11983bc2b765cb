// The conversation drawn headless from a real application state whose worker is a recorder: the copy of a
// message selection, and the message list's requests for older history, its "Newest message" button and its
// accessible name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "app_fixture.h"
#include "utc_zone.h"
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

std::vector<std::string> painted_texts(const gui::FullOutput& out) {
  std::vector<std::string> texts;
  std::function<void(const gui::Shape&)> walk = [&](const gui::Shape& shape) {
    if (const auto* t = std::get_if<gui::TextShape>(&shape.v); t && t->galley) texts.push_back(t->galley->text());
    if (const auto* many = std::get_if<std::vector<gui::Shape>>(&shape.v))
      for (const auto& inner : *many) walk(inner);
  };
  for (const auto& c : out.shapes) walk(c.shape);
  return texts;
}

TEST_F(ConversationList, RowsAboveTheViewThatGrowKeepTheViewStill) {
  open(300);
  for (int i = 0; i < 3; ++i) draw();
  for (int i = 0; i < 6; ++i) wheel(500);
  for (int i = 0; i < 3; ++i) draw();
  const auto state = message_list_state(s.ctx);
  std::optional<DrawnBubble> above, shown;
  for (const auto& b : state->drawn) {
    if (b.rect.max.y < -40 && !above) above = b;
    if (b.rect.min.y > 150 && b.rect.max.y < 400 && !shown) shown = b;
  }
  ASSERT_TRUE(above && shown);
  auto grown = *app->account().pages.at(chat_id).find(above->message_id);
  grown.content = content::kind::Text{"a\nmuch\nlonger\ntext\nthan\nbefore", std::nullopt};
  workers.report("1", R{R::ChatMessagesChanged{chat_id, {grown}, false, true}});
  frame();
  draw();
  for (const auto& b : state->drawn) {
    if (b.message_id == above->message_id) {
      EXPECT_GT(b.rect.height(), above->rect.height() + 30);
    }
    if (b.message_id == shown->message_id) {
      EXPECT_NEAR(b.rect.min.y, shown->rect.min.y, 0.5f);
    }
  }
}

TEST_F(ConversationList, TheEmptyPaneNamesWhereTheChatsAre) {
  setup_ui_context(s.ctx);
  auto has = [&](const gui::FullOutput& out, std::string_view text) {
    const auto texts = painted_texts(out);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  auto out = draw();
  EXPECT_TRUE(has(out, "Velmora"));
  EXPECT_TRUE(has(out, "Your chats appear on the left as they load."));
  EXPECT_TRUE(has(out, "Ctrl+K to search \u00b7 ? for keyboard shortcuts"));
  workers.report("1", R{R::Chats{{app::testing::row(chat_id, kNow)}}});
  frame();
  app->settings.show_shortcut_hints = false;
  out = draw();
  EXPECT_TRUE(has(out, "Select a chat on the left."));
  EXPECT_FALSE(has(out, "Ctrl+K to search \u00b7 ? for keyboard shortcuts"));
}

TEST_F(ConversationList, ThePinnedBarCyclesThroughTheActivePins) {
  open(5);
  const std::int64_t now = std::time(nullptr);
  auto pin = [&](std::string id, std::string text, std::int64_t expires) {
    archive::PinnedMessageRow p;
    p.chat = chat_id;
    p.id = std::move(id);
    p.preview = std::move(text);
    p.expires_at = expires;
    return p;
  };
  app->account().pinned_messages[chat_id] = {pin("m1", "first", now + 3600), pin("m0", "gone", now),
                                              pin("m2", "second", now + 7200), pin("m3", "third", now + 9000)};
  s.ctx.set_accessibility_enabled(true);
  draw();
  auto out = draw();
  auto bar = node_labelled(out, "Pinned message 1 of 3: first");
  ASSERT_TRUE(bar) << "the pin expiring this second is not counted";
  const gui::Pos2 at = bar->bounds.center();
  const std::vector<std::pair<std::string, std::string>> clicks{
      {"m1", "Pinned message 2 of 3: second"}, {"m2", "Pinned message 3 of 3: third"},
      {"m3", "Pinned message 1 of 3: first"}};
  for (const auto& [jumped, next] : clicks) {
    app->actions.clear();
    s.click([&](gui::Ui& ui) { conversation(*app, ui, dark()); }, at);
    std::vector<std::string> jumps;
    for (const auto& a : app->actions)
      if (const auto* j = std::get_if<app::action::JumpToMessage>(&a)) jumps.push_back(j->message_id);
    EXPECT_EQ(jumps, std::vector<std::string>{jumped});
    EXPECT_TRUE(node_labelled(draw(), next)) << next;
  }
  // Without active pins nothing is drawn.
  app->account().pinned_messages[chat_id] = {pin("m0", "gone", now - 1)};
  out = draw();
  for (const auto& label : {"Pinned message 1 of 1: gone", "Pinned message 1 of 3: first"})
    EXPECT_FALSE(node_labelled(out, label));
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
