// The message menu, the quick reaction row and the selection bar in a headless context with the program's
// fonts: which rows each message state shows (read from the accessibility tree), what a click queues and
// the first-row record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app_fixture.h"
#include "velmora/ui/context_setup.h"
#include "velmora/ui/conversation/actions_menu.h"
#include "velmora/ui/conversation/context_menu.h"
#include "velmora/ui/conversation/reactions.h"
#include "velmora/ui/conversation/selection_bar.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui::conversation {
namespace {

namespace kind = content::kind;
namespace gui = platform::gui;
using testing::Screen;

constexpr std::int64_t kNow = 1'765'972'800;

struct Row {
  std::string label;
  bool enabled = true;
  gui::Rect bounds;
  std::optional<gui::a11y::Selected> selected;
};

// The nodes of `role`, top to bottom, left to right.
std::vector<Row> rows_of(const gui::FullOutput& out, gui::a11y::Role role) {
  std::vector<Row> rows;
  if (!out.platform_output.accessibility_tree) return rows;
  for (const auto& [id, node] : out.platform_output.accessibility_tree->nodes)
    if (node.role == role) rows.push_back({node.label, node.enabled, node.bounds, node.selected});
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.bounds.min.y != b.bounds.min.y ? a.bounds.min.y < b.bounds.min.y : a.bounds.min.x < b.bounds.min.x;
  });
  return rows;
}

std::vector<std::string> labels(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.label);
  return out;
}

archive::StoredMessage message(content::Content c, bool from_me = true, std::int64_t age = 60) {
  archive::StoredMessage m;
  m.chat = "111@s.whatsapp.net";
  m.id = "m1";
  m.sender = from_me ? "999@s.whatsapp.net" : "111@s.whatsapp.net";
  m.from_me = from_me;
  m.timestamp = kNow - age;
  m.status = from_me ? archive::MessageStatus::Read : archive::MessageStatus::None;
  m.content = std::move(c);
  return m;
}

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ui_context(s.ctx);
    s.ctx.set_accessibility_enabled(true);
    chat.id = "111@s.whatsapp.net";
    chat.kind = archive::ChatKind{archive::ChatKind::Direct};
    cx.chat = &chat;
    cx.palette = tandrel::theme::base_palette(tandrel::theme::PaletteBase::Light);
    cx.now = kNow;
    cx.connected = true;
    cx.starred = &starred;
    cx.pinned = &pinned;
  }
  gui::FullOutput draw(const archive::StoredMessage& m, bool from_search = false, std::vector<gui::Event> events = {}) {
    return s.frame(
        [&](gui::Ui& ui) {
          ui.allocate_ui_with_layout({300, 700}, gui::Layout::top_down(gui::Align::Min),
                                     [&](gui::Ui& menu) { message_actions_menu(menu, cx, m, from_search, actions); });
        },
        std::move(events));
  }
  std::vector<std::string> menu_labels(const archive::StoredMessage& m) {
    return labels(rows_of(draw(m), gui::a11y::Role::MenuItem));
  }
  // Clicks the menu row labelled `label` and returns what it queued.
  std::vector<app::UiAction> choose(const archive::StoredMessage& m, std::string_view label, bool from_search = false) {
    const auto rows = rows_of(draw(m, from_search), gui::a11y::Role::MenuItem);
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.label == label; });
    EXPECT_NE(it, rows.end()) << label;
    if (it == rows.end()) return {};
    actions.clear();
    const auto at = it->bounds.center();
    draw(m, from_search,
         {gui::PointerMovedEvent{at}, gui::PointerButtonEvent{at, gui::PointerButton::Primary, true, {}}});
    draw(m, from_search, {gui::PointerButtonEvent{at, gui::PointerButton::Primary, false, {}}});
    return std::exchange(actions, {});
  }

  Screen s{{{0, 0}, {800, 900}}};
  archive::ChatRow chat;
  std::set<std::string> starred, pinned;
  BubbleContext cx;
  std::vector<app::UiAction> actions;
};

TEST_F(MenuTest, RowsFollowTheMessagesState) {
  const std::vector<std::string> tail = {"Reload earlier messages", "Copy message ID"};
  auto with_tail = [&](std::vector<std::string> v) {
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  auto pending = message(kind::Text{"hi", std::nullopt});
  pending.status = archive::MessageStatus::Pending;
  kind::Video gif;
  gif.gif = true;
  gif.media.path = "/tmp/x.mp4";
  kind::Sticker was;
  was.media.path = "/tmp/pack/s.was";
  kind::Sticker webp;
  webp.media.path = "/tmp/pack/s.webp";
  struct Case {
    const char* name;
    archive::StoredMessage m;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"revoked", message(kind::Revoked{}), with_tail({"Delete for me"})},
      {"own text at 900 s", message(kind::Text{"hi", std::nullopt}, true, 900),
       with_tail({"Reply", "Star", "Pin message", "Forward", "Select", "Copy text", "Edit", "Delete for everyone",
                  "Delete for me", "Message info"})},
      {"own text at 901 s", message(kind::Text{"hi", std::nullopt}, true, 901),
       with_tail({"Reply", "Star", "Pin message", "Forward", "Select", "Copy text", "Delete for everyone",
                  "Delete for me", "Message info"})},
      {"own text at 172801 s", message(kind::Text{"hi", std::nullopt}, true, 172801),
       with_tail({"Reply", "Star", "Pin message", "Forward", "Select", "Copy text", "Delete for me", "Message info"})},
      {"received poll", message(kind::Poll{"Q?", {"a"}, {}}, false),
       with_tail({"Reply", "Star", "Pin message", "Delete for me"})},
      {"pending own text", pending,
       with_tail({"Reply", "Star", "Pin message", "Forward", "Select", "Copy text", "Edit", "Delete for everyone",
                  "Delete for me"})},
      {"own gif on disk", message(gif, true, 5000),
       with_tail({"Reply", "Star", "Pin message", "Forward", "Select", "Delete for everyone", "Delete for me",
                  "Open file", "Save as…", "Show in folder", "Message info"})},
      {"sticker of a .was pack", message(was, false),
       with_tail({"Reply", "Star", "Pin message", "Forward", "Select", "Delete for me", "Open file", "Save as…",
                  "Show in folder"})},
      {"sticker file", message(webp, false),
       with_tail({"Reply", "Star", "Pin message", "Forward", "Select", "Delete for me", "Add to favorites", "Open file",
                  "Save as…", "Show in folder"})},
      {"image not downloaded", message(kind::Image{}, false),
       with_tail({"Reply", "Star", "Pin message", "Forward", "Select", "Delete for me", "Download"})},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_labels(c.m), c.rows) << c.name;
  starred.insert("m1");
  pinned.insert("m1");
  const auto marked = menu_labels(message(kind::Text{"hi", std::nullopt}, false));
  EXPECT_NE(std::find(marked.begin(), marked.end(), "Unstar"), marked.end());
  EXPECT_NE(std::find(marked.begin(), marked.end(), "Unpin message"), marked.end());
}

TEST_F(MenuTest, ReloadIsDisabledWhileSendingOrOffline) {
  auto pending = message(kind::Text{"hi", std::nullopt});
  pending.status = archive::MessageStatus::Failed;
  auto reload = [&](const archive::StoredMessage& m) {
    for (const auto& r : rows_of(draw(m), gui::a11y::Role::MenuItem))
      if (r.label == "Reload earlier messages") return r.enabled;
    ADD_FAILURE() << "no reload row";
    return false;
  };
  EXPECT_FALSE(reload(pending));
  EXPECT_TRUE(reload(message(kind::Text{"hi", std::nullopt})));
  cx.connected = false;
  EXPECT_FALSE(reload(message(kind::Text{"hi", std::nullopt})));
}

TEST_F(MenuTest, CallEntriesOfferCallsOrThePhone) {
  kind::Call group_call;
  group_call.group = true;
  const auto m = message(group_call);
  const auto phone = rows_of(draw(m), gui::a11y::Role::MenuItem);
  ASSERT_EQ(labels(phone), std::vector<std::string>{"Group calls happen on the phone"});
  EXPECT_FALSE(phone[0].enabled);
  chat.kind = archive::ChatKind{archive::ChatKind::Group};
  EXPECT_EQ(menu_labels(m), (std::vector<std::string>{"Voice call", "Video call"}));
  const auto queued = choose(m, "Video call");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<app::action::StartVideoCall>(queued[0]).chat, chat.id);
}

TEST_F(MenuTest, ChoicesQueueTheirActions) {
  const auto text = message(kind::Text{"hello", std::nullopt});
  auto star = choose(text, "Star");
  ASSERT_EQ(star.size(), 1u);
  EXPECT_TRUE(std::get<app::action::StarMessage>(star[0]).star);
  auto del = choose(text, "Delete for everyone");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(std::get<app::action::OpenDialog>(del[0]).dialog,
            (app::Dialog{app::Dialog::DeleteMessage, chat.id, {"m1"}, true}));
  auto forward = choose(text, "Forward");
  ASSERT_EQ(forward.size(), 1u);
  EXPECT_EQ(std::get<app::action::OpenDialog>(forward[0]).dialog, (app::Dialog{app::Dialog::Forward, chat.id, {"m1"}}));
  // From a search result the chat opens at the message first.
  auto reply = choose(text, "Reply", true);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(std::get<app::action::OpenChatAtMessage>(reply[0]).message_id, "m1");
  EXPECT_EQ(std::get<app::action::StartReply>(reply[1]).message_id, "m1");
  auto copy = choose(message(kind::Location{52.5, 13.4, std::nullopt, std::nullopt}), "Copy text");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(std::get<app::action::CopyText>(copy[0]).text, "52.5,13.4");
  auto id = choose(text, "Copy message ID");
  ASSERT_EQ(id.size(), 1u);
  EXPECT_EQ(std::get<app::action::CopyText>(id[0]).text, "m1");
}

TEST_F(MenuTest, ViewerRowNeedsAnExistingPictureOrVideo) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-menu-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "clip.mp4";
  std::ofstream(file) << "x";
  kind::Video video;
  video.media.path = file;
  const auto rows = menu_labels(message(video, false));
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Open in the viewer"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Open in system player"), rows.end());
  const auto queued = choose(message(video, false), "Open in the viewer");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<app::action::OpenInViewer>(queued[0]).path, file);
  std::filesystem::remove_all(dir);
  const auto gone = menu_labels(message(video, false));
  EXPECT_EQ(std::find(gone.begin(), gone.end(), "Open in the viewer"), gone.end());
}

TEST_F(MenuTest, FirstRowIsRecordedUnderTheBubble) {
  const auto text = message(kind::Text{"hi", std::nullopt});
  // The recorded id is the accessibility node's: "Reply" for a text, "Delete for me" for a deletion.
  auto node_of = [](const gui::FullOutput& out, std::string_view label) {
    for (const auto& [id, node] : out.platform_output.accessibility_tree->nodes)
      if (node.label == label) return std::optional<gui::Id>(id);
    return std::optional<gui::Id>();
  };
  const auto out = draw(text);
  const auto first = s.ctx.get_temp<MenuFirstRow>(bubble_id(chat.id, "m1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::optional<gui::Id>(first->id), node_of(out, "Reply"));
  const auto revoked_out = draw(message(kind::Revoked{}));
  const auto revoked = s.ctx.get_temp<MenuFirstRow>(bubble_id(chat.id, "m1"));
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(std::optional<gui::Id>(revoked->id), node_of(revoked_out, "Delete for me"));
}

TEST(PrivateReplyTarget, GroupMessagesFromPeople) {
  archive::StoredMessage m;
  m.chat = "120363@g.us";
  m.sender = "491@s.whatsapp.net";
  EXPECT_EQ(private_reply_target(m), "491@s.whatsapp.net");
  m.sender = "8888@lid";
  EXPECT_EQ(private_reply_target(m), "8888@lid");
  m.sender = "bot@bot";
  EXPECT_EQ(private_reply_target(m), std::nullopt);
  m.sender = "491@s.whatsapp.net";
  m.from_me = true;
  EXPECT_EQ(private_reply_target(m), std::nullopt);
  m.from_me = false;
  m.content = kind::Revoked{};
  EXPECT_EQ(private_reply_target(m), std::nullopt);
  m.content = kind::Text{};
  m.chat = "491@s.whatsapp.net";
  EXPECT_EQ(private_reply_target(m), std::nullopt);
}

class ReactionRowTest : public MenuTest {
 protected:
  gui::FullOutput row(const archive::StoredMessage& m, std::vector<gui::Event> events = {}) {
    return s.frame(
        [&](gui::Ui& ui) {
          ui.allocate_ui_with_layout({400, 34}, gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& r) {
            quick_reaction_row(r, m, cx, own_reaction(m.reactions), actions, chat.id);
          });
        },
        std::move(events));
  }
};

TEST_F(ReactionRowTest, DefaultsOwnReactionAndThePlusButton) {
  auto m = message(kind::Text{"hi", std::nullopt}, false);
  EXPECT_EQ(labels(rows_of(row(m), gui::a11y::Role::Button)),
            (std::vector<std::string>{"\U0001F44D", "\u2764\uFE0F", "\U0001F602", "\U0001F62E", "\U0001F622",
                                      "\U0001F64F", "React with any emoji"}));
  m.reactions = {{"999@s.whatsapp.net", true, "\U0001F914"}};
  const auto buttons = rows_of(row(m), gui::a11y::Role::Button);
  ASSERT_EQ(buttons.size(), 8u);
  EXPECT_EQ(buttons[6].label, "\U0001F914");
  EXPECT_EQ(buttons[6].selected, gui::a11y::Selected::Yes);
  // Clicking the own reaction takes it back; another emoji sends it.
  auto click = [&](const Row& b) {
    actions.clear();
    const auto at = b.bounds.center();
    row(m, {gui::PointerMovedEvent{at}, gui::PointerButtonEvent{at, gui::PointerButton::Primary, true, {}}});
    row(m, {gui::PointerButtonEvent{at, gui::PointerButton::Primary, false, {}}});
    return std::exchange(actions, {});
  };
  auto back = click(buttons[6]);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(std::get<app::action::React>(back[0]).emoji, "");
  auto thumbs = click(buttons[0]);
  ASSERT_EQ(thumbs.size(), 1u);
  EXPECT_EQ(std::get<app::action::React>(thumbs[0]).emoji, "\U0001F44D");
  auto plus = click(buttons[7]);
  ASSERT_EQ(plus.size(), 1u);
  const auto& open = std::get<app::action::OpenReactionPicker>(plus[0]);
  EXPECT_TRUE(open.from_menu);
  EXPECT_EQ(open.message_id, "m1");
}

TEST_F(MenuTest, OwnReactionInTheListIsTakenBackOnlyWhereTheUserMayWrite) {
  const auto m = message(kind::Text{"hi", std::nullopt}, false);
  const content::Reaction mine{"999@s.whatsapp.net", true, "\U0001F525"};
  auto build = [&](gui::Ui& ui) {
    ui.allocate_ui_with_layout({300, 30}, gui::Layout::left_to_right(gui::Align::Center),
                               [&](gui::Ui& row) { reaction_list_row(row, cx, mine, actions, m); });
  };
  auto you = [&] {
    for (const auto& r : rows_of(s.frame(build), gui::a11y::Role::Label))
      if (r.label == "You") return r;
    ADD_FAILURE() << "no You label";
    return Row{};
  };
  const auto writable = you();
  EXPECT_TRUE(writable.enabled);
  const auto at = writable.bounds.center();
  s.frame(build, {gui::PointerMovedEvent{at}, gui::PointerButtonEvent{at, gui::PointerButton::Primary, true, {}}});
  s.frame(build, {gui::PointerButtonEvent{at, gui::PointerButton::Primary, false, {}}});
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<app::action::React>(actions[0]).emoji, "");
  actions.clear();
  for (bool channel : {true, false}) {
    chat.kind = archive::ChatKind{channel ? archive::ChatKind::Broadcast : archive::ChatKind::Direct};
    chat.left = !channel;
    EXPECT_FALSE(you().enabled) << channel;
    s.frame(build, {gui::PointerMovedEvent{at}, gui::PointerButtonEvent{at, gui::PointerButton::Primary, true, {}}});
    s.frame(build, {gui::PointerButtonEvent{at, gui::PointerButton::Primary, false, {}}});
    EXPECT_TRUE(actions.empty()) << channel;
  }
}

TEST(ReactionPicked, OwnReactionAgainTakesItBack) {
  std::vector<archive::StoredMessage> loaded(1);
  loaded[0].id = "m1";
  loaded[0].reactions = {{"me", true, "\U0001F525"}};
  std::vector<app::UiAction> actions;
  reaction_picked("c", "m1", &loaded, "\U0001F525", actions);
  reaction_picked("c", "m1", &loaded, "\U0001F44D", actions);
  reaction_picked("c", "gone", nullptr, "\U0001F525", actions);
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(std::get<app::action::React>(actions[0]).emoji, "");
  EXPECT_EQ(std::get<app::action::React>(actions[1]).emoji, "\U0001F44D");
  EXPECT_EQ(std::get<app::action::React>(actions[2]).emoji, "\U0001F525");
}

TEST(CanDeleteForEveryone, OwnRecentAndLoaded) {
  auto own = [](std::string id, std::int64_t age, content::Content c = kind::Text{"x", std::nullopt}) {
    auto m = message(std::move(c), true, age);
    m.id = std::move(id);
    return m;
  };
  auto theirs = message(kind::Text{"x", std::nullopt}, false);
  theirs.id = "r";
  const std::vector<archive::StoredMessage> loaded = {own("a", 47 * 3600),
                                                      own("b", 172800),
                                                      own("c", 172801),
                                                      theirs,
                                                      own("d", 10, kind::Revoked{}),
                                                      own("e", 10, kind::DisappearingTimer{60})};
  using Ids = std::vector<std::string>;
  struct Case {
    Ids ids;
    bool ok;
  };
  const Case cases[] = {
      {{}, false},    {{"a"}, true},  {{"b"}, true},     {{"c"}, false},      {{"a", "r"}, false},
      {{"d"}, false}, {{"e"}, false}, {{"gone"}, false}, {{"a", "a"}, false}, {{"b", "a"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(can_delete_for_everyone(loaded, c.ids, kNow), c.ok) << ::testing::PrintToString(c.ids);
}

class SelectionBarTest : public app::testing::AppFixture {
 protected:
  void SetUp() override {
    setup_ui_context(s.ctx);
    s.ctx.set_accessibility_enabled(true);
    start();
    workers.report("1", backend::WorkerReport{backend::WorkerReport::Chats{{app::testing::row(chat, kNow)}}});
    frame();
    app->actions.push_back(app::action::OpenChat{chat, "", false});
    frame();
    app->actions.clear();
  }
  gui::FullOutput draw(std::vector<gui::Event> events = {}) {
    return s.frame(
        [&](gui::Ui& ui) {
          selection_bar(*app, ui, tandrel::theme::base_palette(tandrel::theme::PaletteBase::Light), Texts{}, kNow);
        },
        std::move(events));
  }
  void click(gui::Pos2 at) {
    draw({gui::PointerMovedEvent{at}, gui::PointerButtonEvent{at, gui::PointerButton::Primary, true, {}}});
    draw({gui::PointerButtonEvent{at, gui::PointerButton::Primary, false, {}}});
  }
  Row button(const gui::FullOutput& out, std::string_view label) {
    for (const auto& r : rows_of(out, gui::a11y::Role::Button))
      if (r.label == label) return r;
    ADD_FAILURE() << "no button " << label;
    return {};
  }
  const std::string chat = "111@s.whatsapp.net";
  Screen s{{{0, 0}, {800, 300}}};
};

TEST_F(SelectionBarTest, EmptySelectionCountsZeroAndOnlyCancels) {
  app->message_selection.emplace(chat, std::vector<std::string>{});
  const auto out = draw();
  EXPECT_NE(out.platform_output.accessibility_tree->to_json().find("0 selected"), std::string::npos);
  EXPECT_FALSE(button(out, "Forward…").enabled);
  EXPECT_FALSE(button(out, "Delete…").enabled);
  draw({Screen::key(gui::Key::Escape)});
  ASSERT_EQ(app->actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::action::CancelSelection>(app->actions[0]));
  app->actions.clear();
  click(button(out, "Cancel selection").bounds.center());
  ASSERT_EQ(app->actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::action::CancelSelection>(app->actions[0]));
}

TEST_F(SelectionBarTest, ForwardTakesTheIdsInOrderAndDeleteToggles) {
  app->message_selection.emplace(chat, std::vector<std::string>{"c", "a", "b"});
  const auto out = draw();
  click(button(out, "Forward…").bounds.center());
  ASSERT_EQ(app->actions.size(), 1u);
  EXPECT_EQ(std::get<app::action::OpenDialog>(app->actions[0]).dialog,
            (app::Dialog{app::Dialog::Forward, chat, {"c", "a", "b"}}));
  app->actions.clear();
  const auto del = button(out, "Delete…").bounds.center();
  click(del);
  const auto open = draw();
  const auto items = rows_of(open, gui::a11y::Role::MenuItem);
  ASSERT_EQ(labels(items), (std::vector<std::string>{"Delete for everyone", "Delete for me"}));
  // None of the three is loaded, so only "Delete for me" is offered.
  EXPECT_FALSE(items[0].enabled);
  EXPECT_TRUE(items[1].enabled);
  click(del);
  EXPECT_TRUE(rows_of(draw(), gui::a11y::Role::MenuItem).empty());
  EXPECT_TRUE(app->actions.empty());
}

TEST_F(SelectionBarTest, TheContextFollowsTheApplicationState) {
  app->settings.reaction_emoji = {{"\U0001F525", 4}, {"\U0001F44D", 2}};
  app->account().starred_by_chat[chat] = {"s1"};
  app->message_selection.emplace(chat, std::vector<std::string>{});
  const auto* row = app->chat_row(chat);
  ASSERT_NE(row, nullptr);
  const auto cx = bubble_context(*app, *row, tandrel::theme::base_palette(tandrel::theme::PaletteBase::Light), kNow);
  EXPECT_EQ(cx.chat_id(), chat);
  EXPECT_TRUE(cx.is_starred("s1"));
  EXPECT_FALSE(cx.is_pinned("s1"));
  EXPECT_TRUE(cx.selecting);
  EXPECT_EQ(cx.recent_reactions, (std::vector<std::string>{"\U0001F525", "\U0001F44D"}));
  EXPECT_EQ(cx.now, kNow);
}

TEST_F(SelectionBarTest, AnotherChatsSelectionShowsNothing) {
  app->message_selection.emplace("222@s.whatsapp.net", std::vector<std::string>{"a"});
  EXPECT_FALSE(selection_bar_shown(*app));
  EXPECT_TRUE(rows_of(draw(), gui::a11y::Role::Button).empty());
}

}  // namespace
}  // namespace velmora::ui::conversation
