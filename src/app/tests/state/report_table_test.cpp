// The per-frame update over recorded worker reports: after each frame's reports, the chat list and the
// open chat's page are what the window must show, in order; background accounts change only their own lists.
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace velmora::app::testing {
namespace {

using backend::WorkerReport;
using R = backend::WorkerReport;

struct Step {
  const char* what;
  std::vector<WorkerReport> reports;
  std::vector<std::string> rows;  // the chat list after the frame
  std::vector<std::string> page;  // chat "a"'s page after the frame
};

archive::StoredMessage with_path(archive::StoredMessage m, std::string path) {
  content::kind::Image image;
  image.media.path = std::move(path);
  m.content = std::move(image);
  return m;
}

class ReportTable : public AppFixture {};

TEST_F(ReportTable, ChatListAndPageFollowTheReportsInOrder) {
  start();
  const std::string a = "100@s.whatsapp.net", b = "200@s.whatsapp.net", c = "300@g.us";
  auto img = with_path(message(a, "m1", 10), "/tmp/m1.jpg");
  auto img_again = img;
  std::get<content::kind::Image>(img_again.content).media.path.reset();
  std::vector<Step> steps;
  steps.push_back({"a whole list is taken in the worker's order, unsorted",
                   {WorkerReport{R::Chats{{row(b, 200), row(a, 100)}}}},
                   {b, a},
                   {}});
  steps.push_back({"a changed row moves by its time", {WorkerReport{R::ChatUpdated{row(a, 300)}}}, {a, b}, {}});
  steps.push_back({"a new row with an equal time keeps the older order",
                   {WorkerReport{R::ChatUpdated{row(c, 200)}}},
                   {a, b, c},
                   {}});
  steps.push_back({"newer messages are sorted by time",
                   {WorkerReport{R::ChatMessagesChanged{a, {message(a, "m2", 20), img}, false, false}}},
                   {a, b, c},
                   {"m1", "m2"}});
  steps.push_back({"an older page goes in front",
                   {WorkerReport{R::ChatMessagesChanged{a, {message(a, "m0", 5)}, true, false}}},
                   {a, b, c},
                   {"m0", "m1", "m2"}});
  steps.push_back({"a repeated message replaces its copy in place",
                   {WorkerReport{R::ChatMessagesChanged{a, {img_again}, false, false}}},
                   {a, b, c},
                   {"m0", "m1", "m2"}});
  steps.push_back(
      {"a removed message leaves the page", {WorkerReport{R::MessageRemoved{a, "m2"}}}, {a, b, c}, {"m0", "m1"}});
  steps.push_back(
      {"clearing up to a time keeps the later messages", {WorkerReport{R::ChatCleared{a, 5}}}, {a, b, c}, {"m1"}});
  steps.push_back({"a deleted chat leaves the list; two reports in one frame apply in order",
                   {WorkerReport{R::ChatDeleted{b}}, WorkerReport{R::ChatUpdated{row(b, 50)}}},
                   {a, c, b},
                   {"m1"}});
  for (auto& step : steps) {
    for (auto& r : step.reports) workers.report("1", std::move(r));
    frame();
    EXPECT_EQ(row_ids(), step.rows) << step.what;
    EXPECT_EQ(page_ids(a), step.page) << step.what;
  }
  // The repeated copy without a file kept the downloaded one.
  const auto* kept = app->accounts[0].pages.at(a).find("m1");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(std::get<content::kind::Image>(kept->content).media.path, std::filesystem::path("/tmp/m1.jpg"));
}

TEST_F(ReportTable, TheOpenChatFollowsTheListAndOnlyTheActiveAccountTouchesTheWindow) {
  start(R"({"next_id": 3, "active": "1", "order": ["1", "2"]})");
  ASSERT_EQ(app->accounts.size(), 2u);
  const std::string a = "100@s.whatsapp.net";
  workers.report("1", WorkerReport{R::Chats{{row(a, 100)}}});
  frame();
  app->actions.push_back(action::OpenChat{a, "A", false});
  frame();
  ASSERT_EQ(app->account().open_chat(), a);
  auto sent = workers.take("1");
  ASSERT_EQ(only<backend::WorkerCommand::OpenChat>(sent).size(), 1u);
  EXPECT_EQ(only<backend::WorkerCommand::LoadPinnedMessages>(sent).size(), 1u);

  // The other account's list and a failure: its own rows change, the shown ones do not, its toast is named.
  workers.report("2", WorkerReport{R::Chats{{row("9@s.whatsapp.net", 1)}}});
  workers.report("2", WorkerReport{R::Notice{"Could not change disappearing messages."}});
  const auto generation = app->chat_generation;
  frame();
  EXPECT_EQ(row_ids(0), std::vector<std::string>{a});
  EXPECT_EQ(row_ids(1), std::vector<std::string>{"9@s.whatsapp.net"});
  ASSERT_FALSE(app->toasts.empty());
  EXPECT_EQ(app->toasts.back().text, "Could not change disappearing messages.");
  EXPECT_EQ(app->announcements.back().text, "Account 2: Could not change disappearing messages.");
  EXPECT_EQ(app->active, 0u);

  // A list without the open chat closes it silently and bumps the generation (the active account only).
  workers.report("1", WorkerReport{R::Chats{{row("5@s.whatsapp.net", 1)}}});
  frame();
  EXPECT_EQ(app->account().open_chat(), std::nullopt);
  EXPECT_EQ(app->chat_generation, generation + 1);
}

TEST_F(ReportTable, AnArchivedOpenChatIsClosedOnceAndUnreadRowsOfTheShownChatAreRead) {
  start();
  const std::string a = "100@s.whatsapp.net";
  workers.report("1", WorkerReport{R::Chats{{row(a, 100)}}});
  frame();
  app->actions.push_back(action::OpenChat{a, "A", false});
  frame();
  workers.take("1");
  app->window_active = true;
  workers.report("1", WorkerReport{R::ChatUpdated{row(a, 200, 3)}});
  frame();
  EXPECT_EQ(app->chat_row(a)->unread, 0u);
  EXPECT_EQ(only<backend::WorkerCommand::MarkChatRead>(workers.take("1")).size(), 1u);

  auto archived = row(a, 300);
  archived.archived = true;
  workers.report("1", WorkerReport{R::ChatUpdated{archived}});
  frame();
  EXPECT_EQ(app->account().open_chat(), std::nullopt);
  workers.report("1", WorkerReport{R::ChatUpdated{archived}});
  frame();
  EXPECT_EQ(app->account().open_chat(), std::nullopt);
}

TEST_F(ReportTable, AReplyJumpAsksOnceKeepsWaitingOnAnEmptyAnswerAndEndsWhenExhausted) {
  start();
  const std::string a = "100@s.whatsapp.net";
  workers.report("1", WorkerReport{R::Chats{{row(a, 100)}}});
  workers.report("1", WorkerReport{R::ChatMessagesChanged{a, {message(a, "m5", 50)}, false, false}});
  frame();
  app->actions.push_back(action::JumpToMessage{a, "m1"});
  frame();
  auto sent = only<backend::WorkerCommand::LoadQuotedMessage>(workers.take("1"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "m1");
  EXPECT_EQ(sent[0].oldest_id, "m5");
  workers.report("1", WorkerReport{R::ChatMessagesChanged{a, {}, true, false}});
  frame();
  ASSERT_TRUE(app->reply_jump.has_value());
  EXPECT_TRUE(app->reply_jump->not_found);
  EXPECT_TRUE(only<backend::WorkerCommand::LoadQuotedMessage>(workers.take("1")).empty());
  workers.report("1", WorkerReport{R::ChatMessagesChanged{a, {}, true, true}});
  frame();
  EXPECT_FALSE(app->reply_jump.has_value());
  ASSERT_FALSE(app->announcements.empty());
  EXPECT_EQ(app->announcements.back().text, "Replied message not found");
}

TEST_F(ReportTable, LinkStatesAnnounceLossAndReturnAndAFailureIsShown) {
  start();
  workers.report("1", WorkerReport{R::LinkState{backend::LinkState::of(backend::LinkState::Kind::Connected)}});
  workers.report("1", WorkerReport{R::LinkState{backend::LinkState::of(backend::LinkState::Kind::Disconnected)}});
  frame();
  EXPECT_TRUE(app->connection_lost_shown);
  EXPECT_EQ(app->announcements.back().text, "Connection lost");
  workers.report("1", WorkerReport{R::LinkState{backend::LinkState::of(backend::LinkState::Kind::Connecting)}});
  workers.report("1", WorkerReport{R::LinkState{backend::LinkState::of(backend::LinkState::Kind::Connected)}});
  frame();
  EXPECT_FALSE(app->connection_lost_shown);
  ASSERT_FALSE(app->toasts.empty());
  EXPECT_EQ(app->toasts.back().text, "Back online");
  workers.report("1", WorkerReport{R::LinkState{backend::LinkState::of(backend::LinkState::Kind::Failed,
                                                                       "Could not start WhatsApp: no network")}});
  frame();
  EXPECT_TRUE(app->toasts.back().is_error);
  EXPECT_EQ(app->toasts.back().text, "Could not start WhatsApp: no network");
}

struct ArchiveFailureRow {
  std::uint8_t failure;
  bool archiving;
  const char* text;
};

TEST_F(ReportTable, ArchiveFailuresAndBlockListFailuresShowTheirTexts) {
  start();
  const ArchiveFailureRow rows[] = {
      {0, true, "Connect to WhatsApp to archive this chat"},
      {0, false, "Connect to WhatsApp to unarchive this chat"},
      {1, true, "Could not read this chat. Try again"},
      {2, false, "Could not confirm unarchiving on WhatsApp. Try again"},
      {3, true, "WhatsApp updated this chat, but Velmora could not save the change"},
  };
  for (const auto& r : rows) {
    workers.report("1", WorkerReport{R::ArchiveFailed{r.failure, r.archiving}});
    frame();
    EXPECT_EQ(app->toasts.back().text, r.text) << int(r.failure);
  }
  const auto before = app->toasts.size();
  workers.report("1", WorkerReport{R::BlockList{.blocked = std::vector<std::string>{}}});
  frame();
  EXPECT_EQ(app->toasts.size(), before);
}

}  // namespace
}  // namespace velmora::app::testing

namespace velmora::app::testing {
namespace {

TEST_F(ReportTable, HistoryProgressFillsTheBannerOnlyWhileHistoryLoads) {
  start();
  struct Step {
    R report;
    bool loading;
    std::optional<std::uint32_t> percent;
  };
  const Step steps[] = {
      {R{R::HistoryProgress{30}}, false, std::nullopt},  // no banner: nothing to fill
      {R{R::HistoryStatus{true}}, true, std::nullopt},
      {R{R::HistoryProgress{40}}, true, 40},
      {R{R::HistoryProgress{250}}, true, 100},
      {R{R::HistoryStatus{false}}, false, std::nullopt},
  };
  for (const auto& step : steps) {
    workers.report("1", step.report);
    frame();
    EXPECT_EQ(app->accounts[0].history_loading, step.loading);
    EXPECT_EQ(app->accounts[0].history_percent, step.percent);
  }
}

}  // namespace
}  // namespace velmora::app::testing
