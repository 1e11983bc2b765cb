// The chat list and the conversation drawn headless from a real application state whose worker is a
// recorder: what each chat row shows, the list's reveal arithmetic, the composer's send and newline keys and
// its growth, and the message list's rows and bubble descriptions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app_fixture.h"
#include "velmora/ui/chats/chat_list.h"
#include "velmora/ui/context_setup.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui::chats {
namespace {

namespace gui = platform::gui;
using app::testing::AppFixture;
using R = backend::WorkerReport;
using MessageStatus = archive::MessageStatus;
using testing::Screen;

constexpr std::int64_t kNow = 1'765'972'800;  // 2025-12-17 12:00 UTC

struct UtcZone {
  UtcZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
} const utc_zone;

const Palette& dark() { return tandrel::theme::base_palette(tandrel::theme::PaletteBase::Dark); }

class ChatListTest : public AppFixture {
 protected:
  void SetUp() override { start(); }
  archive::ChatRow chat(std::string id, std::uint32_t unread = 0) {
    archive::ChatRow r = app::testing::row(std::move(id), kNow - 60, unread);
    r.latest = archive::LatestMessage{};
    r.latest->preview = "see you";
    r.latest->sender = "111@s.whatsapp.net";
    return r;
  }
  void load(std::vector<archive::ChatRow> rows) {
    workers.report("1", R{R::Chats{std::move(rows)}});
    frame();
  }
  ChatRowView view(const std::string& id) { return chat_row_view(*app, *app->chat_row(id), kNow); }
};

TEST_F(ChatListTest, RowContentsFollowTheChat) {
  auto muted = chat("muted@s.whatsapp.net", 4);
  muted.muted_until = 0;
  auto muted_past = chat("past@s.whatsapp.net", 1);
  muted_past.muted_until = kNow - 10;
  auto marked = chat("marked@s.whatsapp.net");
  marked.marked_unread = true;
  auto mention = chat("120363@g.us", 3);
  mention.kind = archive::ChatKind{archive::ChatKind::Group};
  mention.unread_mention = "m1";
  mention.pinned = true;
  auto own = chat("own@s.whatsapp.net");
  own.latest->from_me = true;
  own.latest->status = MessageStatus::None;
  load({muted, muted_past, marked, mention, own});
  app->account().contacts["111@s.whatsapp.net"] =
      archive::ContactRow{"111@s.whatsapp.net", std::string("Ann Lee"), std::string("Ann"), std::nullopt};

  const auto m = view("muted@s.whatsapp.net");
  EXPECT_TRUE(m.muted);
  EXPECT_EQ(m.badge, 4u);
  EXPECT_EQ(m.time, "11:59");
  EXPECT_EQ(m.accessible_label, m.title + ", 4 unread messages");
  EXPECT_FALSE(view("past@s.whatsapp.net").muted);

  const auto d = view("marked@s.whatsapp.net");
  EXPECT_TRUE(d.dot);
  EXPECT_TRUE(d.has_unread);
  EXPECT_EQ(d.badge, 0u);
  EXPECT_EQ(d.accessible_label, d.title + ", unread");

  const auto g = view("120363@g.us");
  EXPECT_TRUE(g.mention);
  EXPECT_TRUE(g.pinned);
  EXPECT_EQ(g.prefix, "Ann: ");
  EXPECT_EQ(g.text, "see you");
  EXPECT_EQ(g.accessible_label, g.title + ", 3 unread messages, mentioned you");

  // An own message without a status still has no sender prefix and no ticks.
  const auto o = view("own@s.whatsapp.net");
  EXPECT_EQ(o.line, ChatRowView::Line::Message);
  EXPECT_TRUE(o.prefix.empty());
  EXPECT_FALSE(o.status.has_value());
}

TEST_F(ChatListTest, TicksTypingAndDrafts) {
  auto direct = chat("d@s.whatsapp.net");
  direct.latest->from_me = true;
  direct.latest->status = MessageStatus::Read;
  auto group = chat("120363@g.us");
  group.kind = archive::ChatKind{archive::ChatKind::Group};
  group.latest->from_me = true;
  group.latest->status = MessageStatus::Read;
  load({direct, group, chat("t@s.whatsapp.net"), chat("draft@s.whatsapp.net")});
  EXPECT_TRUE(view("d@s.whatsapp.net").status_read);
  // With read receipts off a one-to-one read shows as delivered; a group's stays read.
  app->settings.send_read_receipts = false;
  EXPECT_FALSE(view("d@s.whatsapp.net").status_read);
  EXPECT_EQ(view("d@s.whatsapp.net").status, theme::Icon::DeliveryTicks);
  EXPECT_TRUE(view("120363@g.us").status_read);

  app->account().typing["120363@g.us"].push_back({"~Bob@s.whatsapp.net", now, 0});
  app->account().typing["t@s.whatsapp.net"].push_back({"t@s.whatsapp.net", now, 1});
  app->account().contacts["~Bob@s.whatsapp.net"] =
      archive::ContactRow{"~Bob@s.whatsapp.net", std::string("~Bob"), std::nullopt, std::nullopt};
  EXPECT_EQ(view("120363@g.us").line, ChatRowView::Line::Typing);
  EXPECT_EQ(view("120363@g.us").text, "Bob is typing…");
  EXPECT_EQ(view("t@s.whatsapp.net").text, "recording audio…");

  app->account().stash["draft@s.whatsapp.net"].draft = "half a thought";
  EXPECT_EQ(view("draft@s.whatsapp.net").line, ChatRowView::Line::Draft);
  EXPECT_EQ(view("draft@s.whatsapp.net").prefix, "Draft: ");
  // The open chat's draft is in the composer, never on its row.
  app->account().open_chat() = "draft@s.whatsapp.net";
  EXPECT_EQ(view("draft@s.whatsapp.net").line, ChatRowView::Line::Message);
  EXPECT_TRUE(view("draft@s.whatsapp.net").selected);
}

TEST(ChatListReveal, OffsetBringsTheRowIntoView) {
  EXPECT_FLOAT_EQ(reveal_offset(0, 400, 10, 68), 348);
  EXPECT_FLOAT_EQ(reveal_offset(500, 400, 2, 68), 136);
  EXPECT_FLOAT_EQ(reveal_offset(100, 400, 3, 68), 100);
}

TEST_F(ChatListTest, ClickingARowOpensItsChatAndEmptyListsSayWhy) {
  Screen s({{0, 0}, {360, 600}});
  setup_ui_context(s.ctx);
  auto build = [&](gui::Ui& ui) { chat_list_column(*app, ui, dark()); };
  s.frame(build);
  EXPECT_EQ(empty_state_for(*app).title, "No chats yet");
  app->account().history_loading = true;
  EXPECT_EQ(empty_state_for(*app).title, "Loading your chats");

  std::vector<archive::ChatRow> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(chat(std::to_string(1000 + i) + "@s.whatsapp.net"));
  load(rows);
  s.frame(build);
  s.frame(build);
  // Only the rows that fit are drawn.
  ASSERT_FALSE(app->screen.chat_rows.empty());
  EXPECT_LT(app->screen.chat_rows.size(), 20u);
  const auto [id, rect] = *app->screen.chat_rows.begin();
  EXPECT_FLOAT_EQ(rect.height(), kRowHeight);
  app->actions.clear();
  s.click(build, rect.center());
  ASSERT_EQ(app->actions.size(), 1u);
  const auto* open = std::get_if<app::action::OpenChat>(&app->actions[0]);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->chat, id);
}

class ConversationTest : public ChatListTest {
 protected:
  const std::string chat_id = "4915112345678@s.whatsapp.net";
  Screen s{{{0, 0}, {640, 600}}};
  void open(std::size_t messages, std::uint32_t unread = 0) {
    setup_ui_context(s.ctx);
    load({chat(chat_id, unread)});
    conversation::note_chat_opening(s.ctx, chat_id, unread);
    app->actions.push_back(app::action::OpenChat{chat_id, "", false});
    frame();
    std::vector<archive::StoredMessage> page;
    for (std::size_t i = 0; i < messages; ++i) {
      auto m = app::testing::message(chat_id, "m" + std::to_string(i), kNow - 3 * 86400 + 600 * std::int64_t(i),
                                     "message " + std::to_string(i));
      m.from_me = i % 3 == 0;
      m.sender = m.from_me ? "" : chat_id;
      page.push_back(std::move(m));
    }
    workers.report("1", R{R::ChatMessagesChanged{chat_id, std::move(page), false, true}});
    frame();
  }
  void draw(std::vector<gui::Event> events = {}) {
    s.frame([&](gui::Ui& ui) { conversation::conversation(*app, ui, dark()); }, std::move(events));
  }
  void focus_composer() {
    draw();
    s.ctx.request_focus(app::App::composer_id());
    draw();
  }
};

TEST_F(ConversationTest, EnterSendsShiftEnterBreaksTheLine) {
  open(3);
  focus_composer();
  app->actions.clear();
  draw({gui::TextEvent{"hello"}});
  EXPECT_EQ(app->composer.text, "hello");
  ASSERT_FALSE(app->actions.empty());
  EXPECT_TRUE(std::holds_alternative<app::action::ComposerTyping>(app->actions.back()));
  app->actions.clear();
  draw({Screen::key(gui::Key::Enter, gui::Modifiers::shift_only()), gui::TextEvent{"there"}});
  EXPECT_EQ(app->composer.text, "hello\nthere");
  for (const auto& a : app->actions) EXPECT_FALSE(std::holds_alternative<app::action::SendText>(a));
  app->actions.clear();
  draw({Screen::key(gui::Key::Enter)});
  ASSERT_EQ(app->actions.size(), 1u);
  const auto* send = std::get_if<app::action::SendText>(&app->actions[0]);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->chat, chat_id);
  EXPECT_EQ(send->text, "hello\nthere");
  EXPECT_EQ(app->composer.text, "hello\nthere");  // the App empties it when it performs the send
  // A blank draft sends nothing.
  app->actions.clear();
  app->composer.text = "  ";
  draw({Screen::key(gui::Key::Enter)});
  for (const auto& a : app->actions) EXPECT_FALSE(std::holds_alternative<app::action::SendText>(a));
}

TEST_F(ConversationTest, TheComposerGrowsToSixRows) {
  open(1);
  auto height_with = [&](int lines) {
    app->composer.text = "line";
    for (int i = 1; i < lines; ++i) app->composer.text += "\nline";
    for (int i = 0; i < 3; ++i) draw();
    return app->screen.composer.height();
  };
  const float one = height_with(1), three = height_with(3), six = height_with(6), ten = height_with(10);
  EXPECT_GT(three, one);
  EXPECT_GT(six, three);
  EXPECT_FLOAT_EQ(ten, six);
  EXPECT_NEAR(six - one, 5 * (three - one) / 2, 1.0f);
}

TEST_F(ConversationTest, RowsAreVirtualisedAndEveryBubbleIsDescribed) {
  open(500, 2);
  for (int i = 0; i < 4; ++i) draw();
  const auto state = conversation::message_list_state(s.ctx);
  EXPECT_GT(state->laid_out, 0u);
  EXPECT_LT(state->laid_out, 200u);
  ASSERT_FALSE(state->drawn.empty());
  for (const auto& b : state->drawn) {
    EXPECT_FALSE(b.description.empty()) << b.message_id;
    EXPECT_GT(b.rect.height(), 0) << b.message_id;
  }
  // The unread divider belongs to the first unread message.
  ASSERT_TRUE(state->unread.has_value());
  EXPECT_EQ(state->unread->id, "m498");
  EXPECT_EQ(state->unread->count, 2u);
  // Sent messages stand at the right, received ones at the left.
  const auto find = [&](const std::string& id) {
    for (const auto& b : state->drawn)
      if (b.message_id == id) return b;
    return conversation::DrawnBubble{};
  };
  const auto mine = find("m498"), theirs = find("m499");
  ASSERT_GT(mine.rect.width(), 0);
  ASSERT_GT(theirs.rect.width(), 0);
  EXPECT_GT(mine.rect.center().x, 320);
  EXPECT_LT(theirs.rect.center().x, 320);
  EXPECT_NE(mine.description.find("You: message 498"), std::string::npos);
}

}  // namespace
}  // namespace velmora::ui::chats
