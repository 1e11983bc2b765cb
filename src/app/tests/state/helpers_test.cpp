// Start-up from the roster and settings, the composer's markup and insertion, the Ctrl+V tracker, the
// clipboard's file lists, phone-history back-off, drafts and the labels of chats and senders.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app_fixture.h"
#include "velmora/app/state/desktop_clipboard.h"

namespace velmora::app::testing {
namespace {

using namespace std::chrono_literals;
using backend::WorkerReport;
using R = backend::WorkerReport;
using C = backend::WorkerCommand;
namespace gui = platform::gui;

class HelpersTest : public AppFixture {};

struct RosterRow {
  const char* roster;
  std::vector<std::string> accounts;
  std::string active;
};

TEST_F(HelpersTest, TheRosterGivesTheAccountsAndTheOneShownFirst) {
  const RosterRow rows[] = {
      {R"({"next_id": 2, "active": "1", "order": []})", {"1"}, "1"},
      {R"({"next_id": 9, "active": "abc", "order": ["abc", "007", ""]})", {"1"}, "1"},
      {R"({"next_id": 3, "active": "5", "order": ["1", "2"]})", {"1", "2"}, "1"},
      {R"({"next_id": 3, "active": "2", "order": ["x", "1", "2"]})", {"1", "2"}, "2"},
  };
  for (const auto& r : rows) {
    workers.sides.clear();
    std::filesystem::remove_all(dir / "config");
    start(r.roster);
    std::vector<std::string> ids;
    for (const auto& a : app->accounts) ids.push_back(a.id());
    EXPECT_EQ(ids, r.accounts) << r.roster;
    EXPECT_EQ(app->account().id(), r.active) << r.roster;
    stop();
  }
}

TEST_F(HelpersTest, VoiceSpeedSnapsToTheNearestRateWithTiesDown) {
  const std::pair<float, float> rows[] = {{1.1f, 1.0f},   {1.125f, 1.0f}, {1.2f, 1.25f}, {1.6f, 1.5f},
                                          {1.625f, 1.5f}, {5.0f, 2.0f},   {0.0f, 1.0f},  {NAN, 1.0f}};
  for (auto [in, out] : rows) EXPECT_EQ(snap_playback_rate(in), out) << in;
}

TEST_F(HelpersTest, PaletteLockAndChatFilterComeFromTheSettings) {
  settings::Settings s;
  s.theme = settings::Appearance::Light;
  s.custom_theme = "missing";
  s.app_lock_hash = "h";
  start({}, s);
  EXPECT_EQ(app->palette, builtin_palette(settings::Appearance::Light, false));
  EXPECT_TRUE(app->locked);
  stop();
  s = {};
  s.theme = settings::Appearance::System;
  start({}, s);
  EXPECT_EQ(app->palette, builtin_palette(settings::Appearance::Dark, false));
  EXPECT_FALSE(app->locked);
}

struct MarkupRow {
  std::string text;
  std::uint8_t kind;
  std::size_t start, end;
  std::string expected;
  std::pair<std::size_t, std::size_t> selection;
};

TEST_F(HelpersTest, MarkupWrapsEachNonEmptyLineOfTheSelection) {
  start();
  workers.report("1", WorkerReport{R::Chats{{row("1@s.whatsapp.net", 1)}}});
  frame();
  app->actions.push_back(action::OpenChat{"1@s.whatsapp.net", "", false});
  frame();
  const MarkupRow rows[] = {
      {"hello world", 0, 0, 5, "*hello* world", {1, 6}},
      {"a\n\nb", 1, 0, 4, "_a_\n\n_b_", {1, 7}},
      {"  code  ", 3, 0, 8, "  ```code```  ", {5, 9}},
  };
  for (const auto& r : rows) {
    app->composer.text = r.text;
    auto selection = app->apply_markup(r.kind, r.start, r.end);
    EXPECT_EQ(app->composer.text, r.expected) << r.text;
    ASSERT_TRUE(selection.has_value()) << r.text;
    EXPECT_EQ(*selection, r.selection) << r.text;
  }
  app->composer.text = "ab";
  EXPECT_FALSE(app->apply_markup(0, 0, 5).has_value());
  app->composer.text = "h\u00e9llo";
  app->composer.cursor = 2;
  app->insert_at_cursor("\U0001F600");
  EXPECT_EQ(app->composer.text, "h\u00e9\U0001F600llo");
  EXPECT_EQ(app->composer.cursor, 3u);
}

gui::KeyEvent key(gui::Key k, bool pressed, bool ctrl, bool shift = false) {
  gui::KeyEvent e;
  e.key = k;
  e.pressed = pressed;
  e.modifiers.ctrl = e.modifiers.command = ctrl;
  e.modifiers.shift = shift;
  return e;
}

TEST_F(HelpersTest, CtrlVWithoutATextPasteAsksForTheClipboardButCtrlShiftVDoesNot) {
  PasteTracker t;
  EXPECT_FALSE(t.step({key(gui::Key::V, true, true)}, 1.0, true));
  EXPECT_TRUE(t.step({key(gui::Key::V, false, true)}, 1.1, true));
  // Ctrl held longer than half a second stays fresh while held.
  EXPECT_FALSE(t.step({}, 2.0, true));
  EXPECT_FALSE(t.step({key(gui::Key::V, true, true)}, 2.6, true));
  EXPECT_TRUE(t.step({key(gui::Key::V, false, true)}, 2.7, true));
  PasteTracker shifted;
  EXPECT_FALSE(shifted.step({key(gui::Key::V, true, true, true), key(gui::Key::V, false, true, true)}, 1.0, true));
  PasteTracker unfocused;
  EXPECT_FALSE(unfocused.step({key(gui::Key::V, true, true), key(gui::Key::V, false, true)}, 1.0, false));
}

TEST_F(HelpersTest, AUriListGivesItsExistingFiles) {
  std::ofstream(dir / "a b.txt") << "x";
  const std::string list = "# copied\r\nfile://" + (dir / "a%20b.txt").string() + "\r\nfile:///no/such/file\r\n" +
                           "https://example.com/x\r\nfile://localhost" + (dir / "a b.txt").string() + "\n";
  const auto files = files_of_uri_list(list);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], dir / "a b.txt");
  EXPECT_EQ(files[1], dir / "a b.txt");
}

TEST_F(HelpersTest, PhoneHistoryRequestsBackOffAfterFruitlessAnswers) {
  start();
  const std::string a = "1@s.whatsapp.net";
  workers.report("1", WorkerReport{R::LinkState{backend::LinkState::of(backend::LinkState::Kind::Connected)}});
  workers.report("1", WorkerReport{R::Chats{{row(a, 1)}}});
  workers.report("1", WorkerReport{R::ChatMessagesChanged{a, {message(a, "m", 1)}, false, true}});
  frame();
  workers.take("1");
  app->load_older_messages(a, false);
  EXPECT_EQ(only<C::LoadOlderMessages>(workers.take("1")).size(), 1u);
  workers.report("1", WorkerReport{R::MessagesLoaded{.chat = a, .got_messages = false, .archive_has_older = false}});
  frame();
  EXPECT_EQ(app->account().pages.at(a).phone_attempts, 1u);
  advance(11s);
  app->request_phone_history(a, false);
  EXPECT_TRUE(only<C::LoadOlderMessages>(workers.take("1")).empty());
  advance(1s);
  app->request_phone_history(a, false);
  EXPECT_EQ(only<C::LoadOlderMessages>(workers.take("1")).size(), 1u);
  for (int i = 0; i < 9; ++i) {
    workers.report("1", WorkerReport{R::MessagesLoaded{.chat = a, .got_messages = false, .archive_has_older = false}});
    frame();
  }
  EXPECT_EQ(app->account().pages.at(a).phone_attempts, 7u);
}

TEST_F(HelpersTest, DraftsFillAnEmptyComposerOfTheOpenChatAndOtherwiseWaitInTheStash) {
  start();
  const std::string a = "1@s.whatsapp.net", b = "2@s.whatsapp.net";
  workers.report("1", WorkerReport{R::Chats{{row(a, 2), row(b, 1)}}});
  frame();
  app->actions.push_back(action::OpenChat{a, "", false});
  frame();
  workers.report("1", WorkerReport{R::Drafts{{{a, "draft a"}, {b, "draft b"}}}});
  frame();
  EXPECT_EQ(app->composer.text, "draft a");
  EXPECT_EQ(app->account().stash.at(b).draft, "draft b");
  workers.report("1", WorkerReport{R::Drafts{{{a, "other"}, {b, "newer"}}}});
  frame();
  EXPECT_EQ(app->composer.text, "draft a");
  EXPECT_EQ(app->account().stash.at(b).draft, "draft b");
  // Switching chats keeps what was typed as the draft and brings the other chat's back.
  app->actions.push_back(action::OpenChat{b, "", false});
  frame();
  EXPECT_EQ(app->composer.text, "draft b");
  const auto saves = only<C::SaveDraft>(workers.take("1"));
  ASSERT_FALSE(saves.empty());
  EXPECT_EQ(saves.back().chat, a);
  EXPECT_EQ(saves.back().text, "draft a");
}

TEST_F(HelpersTest, ChatsAndSendersAreShownByTheirBestName) {
  start();
  auto& acc = app->account();
  acc.me_pn = "999@s.whatsapp.net";
  archive::ContactRow saved;
  saved.id = "111@s.whatsapp.net";
  saved.full_name = "Ana Lima";
  saved.first_name = "Ana";
  acc.contacts[saved.id] = saved;
  archive::ContactRow pushed;
  pushed.id = "222@s.whatsapp.net";
  pushed.push_name = "Bo";
  acc.contacts[pushed.id] = pushed;
  auto group = row("1@g.us", 1);
  group.kind = archive::ChatKind{archive::ChatKind::Group};
  group.name = "";
  group.participants = {"111@s.whatsapp.net", "222@s.whatsapp.net", "333@s.whatsapp.net", "999@s.whatsapp.net"};
  EXPECT_EQ(app->chat_title(group), "Ana, Bo, +333, You");
  EXPECT_EQ(app->sender_label("999@s.whatsapp.net", std::nullopt), "You");
  EXPECT_EQ(app->sender_label("444@s.whatsapp.net", std::string("Cy")), "~Cy");
  EXPECT_EQ(app->chat_title(row("999@s.whatsapp.net", 1)), "You");
  auto numbered = row("555@s.whatsapp.net", 1);
  numbered.name = "+555";
  EXPECT_EQ(app->chat_title(numbered), "+555");
  EXPECT_EQ(app->render_mentions("hi @111111 and @111"), "hi @111111 and @111");
  archive::ContactRow long_number;
  long_number.id = "49151@s.whatsapp.net";
  long_number.full_name = "Dee";
  acc.contacts[long_number.id] = long_number;
  EXPECT_EQ(app->render_mentions("ask @49151, please"), "ask @Dee, please");
}

}  // namespace
}  // namespace velmora::app::testing
