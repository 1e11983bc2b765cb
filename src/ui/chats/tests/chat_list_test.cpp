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
  // The row opens its chat; the list asks to keep it under Unread, which only that view heeds.
  ASSERT_EQ(app->actions.size(), 2u);
  const auto* open = std::get_if<app::action::OpenChat>(&app->actions[0]);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->chat, id);
  EXPECT_TRUE(std::holds_alternative<app::action::KeepInUnreadFilter>(app->actions[1]));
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
  // Besides the send, the short list only asks for older messages.
  std::erase_if(app->actions, [](const auto& a) { return std::holds_alternative<app::action::LoadOlderMessages>(a); });
  ASSERT_EQ(app->actions.size(), 1u);
  const auto* send = std::get_if<app::action::SendText>(&app->actions[0]);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->chat, chat_id);
  EXPECT_EQ(send->text, "hello\nthere");
  EXPECT_TRUE(app->composer.text.empty());  // the text moved into the action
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
  // The unread divider stands above the second newest message from the other side (m498 is the user's).
  ASSERT_TRUE(state->unread.has_value());
  EXPECT_EQ(state->unread->id, "m497");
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

TEST_F(ConversationTest, AReplyShowsItsQuoteAndAClickJumpsToTheQuotedMessage) {
  open(0);
  app->account().me_pn = "4915100000009@s.whatsapp.net";
  auto reply = [&](std::string id, std::optional<std::string> chat, std::string sender) {
    auto m = app::testing::message(chat_id, std::move(id), kNow - 60, "sure, see you there");
    m.sender = chat_id;
    m.quoted = content::Quoted{chat, "q1", std::move(sender), std::nullopt, "Dinner at eight?", false, {}};
    return m;
  };
  std::vector<archive::StoredMessage> page{reply("r1", std::nullopt, "4915100000009@s.whatsapp.net"),
                                           reply("r2", "120363@g.us", chat_id)};
  page[1].timestamp += 10;
  page[1].from_me = true;
  page[1].sender.clear();
  workers.report("1", R{R::ChatMessagesChanged{chat_id, std::move(page), false, true}});
  frame();
  for (int i = 0; i < 4; ++i) draw();
  const auto state = conversation::message_list_state(s.ctx);
  ASSERT_EQ(state->drawn.size(), 2u);
  for (const auto& b : state->drawn) {
    // The quote fills at least the basic width, which is wider than the short texts alone.
    EXPECT_GE(b.rect.width(), 320) << b.message_id;
    app->actions.clear();
    const gui::Pos2 on_quote{b.rect.center().x, b.rect.min.y + 14};
    draw({gui::PointerMovedEvent{on_quote}, gui::PointerButtonEvent{on_quote, gui::PointerButton::Primary, true, {}}});
    draw({gui::PointerButtonEvent{on_quote, gui::PointerButton::Primary, false, {}}});
    const auto jumps = std::count_if(app->actions.begin(), app->actions.end(), [](const auto& a) {
      return std::holds_alternative<app::action::JumpToMessage>(a);
    });
    ASSERT_EQ(jumps, 1) << b.message_id;
    const auto jump = *std::find_if(app->actions.begin(), app->actions.end(), [](const auto& a) {
      return std::holds_alternative<app::action::JumpToMessage>(a);
    });
    const auto& j = std::get<app::action::JumpToMessage>(jump);
    EXPECT_EQ(j.message_id, "q1");
    // A quote from another chat opens that chat; one from this chat jumps within it.
    EXPECT_EQ(j.chat, b.message_id == "r1" ? chat_id : "120363@g.us");
  }
  app->actions.clear();
}

}  // namespace
}  // namespace velmora::ui::chats

namespace velmora::ui::chats {
namespace {

using K = settings::ChatFilter::Kind;

class ChatViewsTest : public ChatListTest {
 protected:
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto* r : app->visible_chat_rows()) ids.push_back(r->id);
    return ids;
  }
  std::set<std::string> listed_set() {
    const auto ids = listed();
    return {ids.begin(), ids.end()};
  }
  void filter(K k) { app->account().account.chat_filter = k; }
};

TEST_F(ChatViewsTest, LockedArchivedAndFilteredChatsListWhereTheyBelong) {
  auto locked = chat("locked@s.whatsapp.net", 2);
  locked.locked = true;
  locked.name = "Lou Locked";
  auto archived = chat("archived@s.whatsapp.net");
  archived.archived = true;
  archived.name = "Archie Archived";
  auto unread = chat("unread@s.whatsapp.net", 1);
  auto marked = chat("marked@s.whatsapp.net");
  marked.marked_unread = true;
  auto group = chat("120363@g.us");
  group.kind = archive::ChatKind{archive::ChatKind::Group};
  auto channel = chat("1203@newsletter", 3);
  auto favourite = chat("fav@s.whatsapp.net");
  favourite.favorite = true;
  auto empty = app::testing::row("empty@s.whatsapp.net", 0);
  load({locked, archived, unread, marked, group, channel, favourite, empty});

  using V = std::vector<std::string>;
  // All leaves out channels, archived, locked and empty one-to-one chats.
  EXPECT_EQ(listed_set(),
            (std::set<std::string>{"unread@s.whatsapp.net", "marked@s.whatsapp.net", "120363@g.us",
                                   "fav@s.whatsapp.net"}));
  filter(K::Unread);
  EXPECT_EQ(listed_set(), (std::set<std::string>{"unread@s.whatsapp.net", "marked@s.whatsapp.net"}));
  filter(K::Private);
  EXPECT_EQ(listed().size(), 3u);
  filter(K::Favorites);
  EXPECT_EQ(listed(), V{"fav@s.whatsapp.net"});
  filter(K::Groups);
  EXPECT_EQ(listed(), V{"120363@g.us"});
  filter(K::Channels);
  EXPECT_EQ(listed(), V{"1203@newsletter"});
  // Archived shows only archived chats, whatever the filter; a search finds them from any view.
  filter(K::All);
  app->account().archived_open = true;
  EXPECT_EQ(listed(), V{"archived@s.whatsapp.net"});
  app->account().archived_open = false;
  app->account().search_text = "Archived";
  EXPECT_EQ(listed(), V{"archived@s.whatsapp.net"});
  app->account().search_text = "Locked";
  EXPECT_TRUE(listed().empty());  // never found while the locked chats are closed
  // A draft keeps an empty chat listed.
  app->account().search_text.clear();
  app->account().stash["empty@s.whatsapp.net"].draft = "later";
  EXPECT_TRUE(listed_set().contains("empty@s.whatsapp.net"));
}

TEST_F(ChatViewsTest, PinnedFirstThenDraftsThenNewest) {
  auto old_pin = chat("oldpin@s.whatsapp.net");
  old_pin.pinned = true;
  old_pin.pinned_at = 100;
  old_pin.last_activity = kNow;
  auto new_pin = chat("newpin@s.whatsapp.net");
  new_pin.pinned = true;
  new_pin.pinned_at = 200;
  new_pin.last_activity = kNow - 1000;
  auto recent = chat("recent@s.whatsapp.net");
  recent.last_activity = kNow;
  auto drafted = chat("drafted@s.whatsapp.net");
  drafted.last_activity = kNow - 500;
  auto b = chat("b@s.whatsapp.net");
  b.last_activity = kNow - 900;
  auto a = chat("a@s.whatsapp.net");
  a.last_activity = kNow - 900;
  load({recent, b, a, drafted, old_pin, new_pin});
  app->account().stash["drafted@s.whatsapp.net"].draft = "more";
  EXPECT_EQ(listed(), (std::vector<std::string>{"newpin@s.whatsapp.net", "oldpin@s.whatsapp.net",
                                                "drafted@s.whatsapp.net", "recent@s.whatsapp.net", "a@s.whatsapp.net",
                                                "b@s.whatsapp.net"}));
  // Favourites: pins still lead, the rest by favourites position.
  for (auto& r : app->account().chat_rows) r.favorite = true;
  app->chat_row("b@s.whatsapp.net")->favorite_position = 1;
  app->chat_row("recent@s.whatsapp.net")->favorite_position = 2;
  app->chat_row("drafted@s.whatsapp.net")->favorite_position = 3;
  app->chat_row("a@s.whatsapp.net")->favorite_position = 4;
  filter(K::Favorites);
  EXPECT_EQ(listed(), (std::vector<std::string>{"newpin@s.whatsapp.net", "oldpin@s.whatsapp.net", "b@s.whatsapp.net",
                                                "recent@s.whatsapp.net", "drafted@s.whatsapp.net",
                                                "a@s.whatsapp.net"}));
}

TEST_F(ChatViewsTest, EachEmptyViewSaysWhy) {
  struct Case {
    K filter;
    bool archived;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {K::All, true, "Nothing archived", "Archived chats appear here."},
      {K::Unread, true, "Nothing archived", "Archived chats appear here."},
      {K::Unread, false, "No unread chats", "Choose All to see every chat."},
      {K::Private, false, "No private chats", "Choose All to see every chat."},
      {K::Favorites, false, "No favorites yet", "Choose All to see every chat."},
      {K::Groups, false, "No groups", "Choose All to see every chat."},
      {K::Channels, false, "No channels", "Choose All to see every chat."},
      {K::All, false, "No chats yet", "Use New chat to message a contact or yourself."},
  };
  for (const auto& c : cases) {
    filter(c.filter);
    app->account().archived_open = c.archived;
    const auto e = empty_state_for(*app);
    EXPECT_EQ(e.title, c.title) << int(c.filter) << c.archived;
    EXPECT_EQ(e.body, c.body) << int(c.filter) << c.archived;
  }
}

TEST_F(ChatViewsTest, ARowOpenedFromUnreadStaysThereButNotFromArchived) {
  filter(K::Unread);
  auto archived = chat("archived@s.whatsapp.net", 1);
  archived.archived = true;
  load({chat("u@s.whatsapp.net", 2), archived});
  Screen s({{0, 0}, {360, 600}});
  setup_ui_context(s.ctx);
  auto build = [&](gui::Ui& ui) { chat_list_body(*app, ui, dark()); };
  s.frame(build);
  ASSERT_TRUE(app->screen.chat_rows.contains("u@s.whatsapp.net"));
  app->actions.clear();
  s.click(build, app->screen.chat_rows.at("u@s.whatsapp.net").center());
  ASSERT_EQ(app->actions.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<app::action::OpenChat>(app->actions[0]));
  const auto* keep = std::get_if<app::action::KeepInUnreadFilter>(&app->actions[1]);
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->chat, "u@s.whatsapp.net");
  frame();  // performs both: the chat is read now, and still listed under Unread
  EXPECT_EQ(app->chat_row("u@s.whatsapp.net")->unread, 0u);
  EXPECT_EQ(listed(), std::vector<std::string>{"u@s.whatsapp.net"});

  app->account().archived_open = true;
  s.frame(build);
  ASSERT_TRUE(app->screen.chat_rows.contains("archived@s.whatsapp.net"));
  app->actions.clear();
  s.click(build, app->screen.chat_rows.at("archived@s.whatsapp.net").center());
  ASSERT_EQ(app->actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::action::OpenChat>(app->actions[0]));
}

class LockedChatsTest : public ChatViewsTest {
 protected:
  void SetUp() override {
    settings::Settings st;
    settings::hash_chat_lock_code(st, "2468");
    start({}, st);
  }
  bool code_typed(const std::string& text) {
    app->account().search_text = text;
    (void)app->search_is_chat_lock_code();
    app->chat_lock_check->wait_idle();
    return app->search_is_chat_lock_code();
  }
};

TEST_F(LockedChatsTest, TheCodeInTheSearchShowsOnlyTheEntryRowWhichOpensThem) {
  auto one = chat("l1@s.whatsapp.net");
  one.locked = true;
  auto two = chat("l2@s.whatsapp.net");
  two.locked = true;
  two.archived = true;
  load({one, two, chat("open@s.whatsapp.net")});
  EXPECT_EQ(listed(), std::vector<std::string>{"open@s.whatsapp.net"});
  EXPECT_EQ(locked_chat_count(*app), 2u);
  ASSERT_TRUE(code_typed("2468"));

  Screen s({{0, 0}, {360, 600}});
  setup_ui_context(s.ctx);
  auto build = [&](gui::Ui& ui) { chat_list_body(*app, ui, dark()); };
  s.frame(build);
  EXPECT_TRUE(app->screen.chat_rows.empty());  // no chat row, only the entry
  app->actions.clear();
  s.click(build, {180, 34});
  ASSERT_EQ(app->actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::action::OpenLockedChats>(app->actions[0]));
  frame();
  ASSERT_TRUE(app->locked_chats_visible());
  // Only locked chats now, archived or not, and the search text does not narrow them.
  EXPECT_EQ(listed_set(), (std::set<std::string>{"l1@s.whatsapp.net", "l2@s.whatsapp.net"}));
  // Opened under the stored code, they stay shown once the search is cleared.
  app->account().search_text.clear();
  EXPECT_TRUE(app->locked_chats_visible());
  // A click on a locked row opens it but is never kept for the Unread view.
  filter(K::Unread);
  s.frame(build);
  s.frame(build);
  app->actions.clear();
  s.click(build, {180, 34});
  ASSERT_EQ(app->actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::action::OpenChat>(app->actions[0]));
}

TEST_F(LockedChatsTest, NoLockedChatsSaysSo) {
  load({chat("open@s.whatsapp.net")});
  ASSERT_TRUE(code_typed("2468"));
  app->perform_action(app::action::OpenLockedChats{}, nullptr);
  ASSERT_TRUE(app->locked_chats_visible());
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(empty_state_for(*app).title, "No locked chats");
  // Another text in the search does not open them.
  app->close_locked_chats();
  ASSERT_FALSE(code_typed("1111"));
  app->perform_action(app::action::OpenLockedChats{}, nullptr);
  EXPECT_FALSE(app->locked_chats_open);
}

TEST_F(ChatViewsTest, MessageYourselfOpensTheOwnChat) {
  Screen s({{0, 0}, {360, 600}});
  setup_ui_context(s.ctx);
  std::optional<gui::Response> row;
  auto build = [&](gui::Ui& ui) { row = own_chat_row(*app, ui, dark()); };
  s.frame(build);
  EXPECT_FALSE(row.has_value());  // no own address yet

  const std::string own = "4915100000009@s.whatsapp.net";
  app->account().me_pn = own;
  app->account().me_name = "Ann";
  s.frame(build);
  ASSERT_TRUE(row.has_value());
  EXPECT_FLOAT_EQ(row->rect.height(), kRowHeight);
  app->actions.clear();
  s.click(build, row->rect.center());
  ASSERT_EQ(app->actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::action::MessageYourself>(app->actions[0]));
  frame();
  // The own chat had no row: it gets one and opens.
  ASSERT_NE(app->chat_row(own), nullptr);
  EXPECT_EQ(app->account().open_chat(), own);
  EXPECT_EQ(app->chat_title(*app->chat_row(own)), "Ann (You)");

  // A locked own chat stays closed while the locked chats are hidden.
  app->perform_action(app::action::CloseChat{}, nullptr);
  app->chat_row(own)->locked = true;
  app->perform_action(app::action::MessageYourself{}, nullptr);
  EXPECT_FALSE(app->account().open_chat().has_value());
}

}  // namespace
}  // namespace velmora::ui::chats
