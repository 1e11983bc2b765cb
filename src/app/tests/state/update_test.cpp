// The per-frame update's own steps: the states each worker is told once, and the timers of composing,
// typing indicators and toasts, on a virtual clock.
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace velmora::app::testing {
namespace {

using namespace std::chrono_literals;
using backend::WorkerReport;
using R = backend::WorkerReport;
using C = backend::WorkerCommand;

class UpdateTest : public AppFixture {};

TEST_F(UpdateTest, TheFirstFrameTellsEveryWorkerItsStateOnceAndLaterFramesOnlyChanges) {
  start(R"({"next_id": 3, "active": "2", "order": ["1", "2"]})");
  ASSERT_EQ(app->active, 1u);
  frame();
  for (const std::string id : {"1", "2"}) {
    const auto sent = workers.take(id);
    EXPECT_EQ(only<C::SetDownloadFolder>(sent).size(), 1u) << id;
    EXPECT_EQ(only<C::SetKeepChatsArchived>(sent).size(), 1u) << id;
    ASSERT_EQ(only<C::SendPresence>(sent).size(), 1u) << id;
    EXPECT_FALSE(only<C::SendPresence>(sent)[0].available);
    ASSERT_EQ(only<C::SetExportsAllowed>(sent).size(), 1u) << id;
    EXPECT_TRUE(only<C::SetExportsAllowed>(sent)[0].allowed);
    EXPECT_EQ(only<C::SetPrefetchState>(sent).size(), 1u) << id;
  }
  frame();
  EXPECT_TRUE(workers.take("1").empty());
  EXPECT_TRUE(only<C::SendPresence>(workers.take("2")).empty());
  app->window_active = true;
  frame();
  EXPECT_TRUE(workers.take("1").empty());
  const auto presence = only<C::SendPresence>(workers.take("2"));
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_TRUE(presence[0].available);
}

TEST_F(UpdateTest, ComposingEndsAfterMoreThanFourSeconds) {
  start();
  const std::string a = "100@s.whatsapp.net";
  workers.report("1", WorkerReport{R::Chats{{row(a, 1)}}});
  frame();
  app->actions.push_back(action::OpenChat{a, "", false});
  app->actions.push_back(action::ComposerTyping{a, true});
  frame();
  auto states = only<C::SendChatState>(workers.take("1"));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, C::SendChatState::kTyping);
  advance(4s);
  frame();
  EXPECT_TRUE(only<C::SendChatState>(workers.take("1")).empty());
  advance(1us);
  frame();
  states = only<C::SendChatState>(workers.take("1"));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, C::SendChatState::kIdle);
  EXPECT_FALSE(app->typing);
}

TEST_F(UpdateTest, ToastsAndTypingIndicatorsExpireOnTime) {
  start();
  app->toast("copied");
  app->toast_error("failed");
  advance(3190ms);
  frame();
  EXPECT_EQ(app->toasts.size(), 2u);
  advance(10ms);
  frame();
  ASSERT_EQ(app->toasts.size(), 1u);
  EXPECT_TRUE(app->toasts[0].is_error);
  advance(1h);
  frame();
  EXPECT_EQ(app->toasts.size(), 1u);

  workers.report("1", WorkerReport{R::ChatState{"c@g.us", "m@s.whatsapp.net", 0}});
  frame();
  EXPECT_EQ(app->account().typing.size(), 1u);
  advance(11s);
  frame();
  EXPECT_EQ(app->account().typing.size(), 1u);
  advance(1s);
  frame();
  EXPECT_TRUE(app->account().typing.empty());
}

TEST_F(UpdateTest, ErrorToastsAreUniqueAndCappedAndTransientOnesAreCappedAtFour) {
  start();
  for (const char* t : {"a", "b", "a", "c", "d"}) app->toast_error(t);
  std::vector<std::string> errors;
  for (const auto& t : app->toasts) errors.push_back(t.text);
  EXPECT_EQ(errors, (std::vector<std::string>{"a", "c", "d"}));
  for (int i = 0; i < 6; ++i) app->toast(std::to_string(i));
  EXPECT_EQ(app->toasts.size(), 7u);
  EXPECT_EQ(app->toasts[3].text, "2");
}

TEST_F(UpdateTest, TheUnreadCountSkipsMutedArchivedLockedChatsAndSilencedAccounts) {
  start();
  auto muted = row("m@s.whatsapp.net", 1, 2);
  muted.muted_until = 0;
  auto archived = row("a@s.whatsapp.net", 1, 2);
  archived.archived = true;
  auto marked = row("k@s.whatsapp.net", 1, 0);
  marked.marked_unread = true;
  workers.report("1", WorkerReport{R::Chats{{muted, archived, marked, row("u@s.whatsapp.net", 1, 5)}}});
  frame();
  EXPECT_EQ(app->unread_count(app->account()), 2u);
  app->account().account.settings.notifications = false;
  EXPECT_EQ(app->unread_count(app->account()), 0u);
}

TEST_F(UpdateTest, ActionsQueuedForABackgroundAccountRunWithThatAccountActive) {
  start(R"({"next_id": 3, "active": "1", "order": ["1", "2"]})");
  frame();
  workers.take("1");
  workers.take("2");
  app->account_actions.emplace_back("2", action::MarkChatRead{"x@s.whatsapp.net"});
  app->account_actions.emplace_back("7", action::MarkChatRead{"y@s.whatsapp.net"});
  frame();
  EXPECT_EQ(only<C::MarkChatRead>(workers.take("2")).size(), 1u);
  EXPECT_TRUE(only<C::MarkChatRead>(workers.take("1")).empty());
  EXPECT_EQ(app->active, 0u);
}

TEST_F(UpdateTest, TwoAccountsRemovedInOneFrameLeaveTheLastOne) {
  start(R"({"next_id": 3, "active": "1", "order": ["1", "2"]})");
  workers.report("1", WorkerReport{R::RemovedAccountUnlinked{}});
  workers.report("2", WorkerReport{R::RemovedAccountUnlinked{}});
  frame();
  ASSERT_EQ(app->accounts.size(), 1u);
  EXPECT_EQ(app->accounts[0].id(), "1");
  EXPECT_EQ(only<C::Stop>(workers.take("2")).size(), 1u);
}

}  // namespace
}  // namespace velmora::app::testing
