// The window's commands carried out by a connected worker: one table row per command family, each with the
// report the window gets and what the archive then holds.
#include "worker_fixture.h"

namespace velmora::backend::testing {
namespace {

using C = WorkerCommand;
const std::string kAlice = "15550001111@s.whatsapp.net";

struct Commands : WorkerRig {
  void begin() {
    begin_connected();
    auto alice = peer(user("15550001111"), 41);
    ASSERT_TRUE(ledger->deliver(*conn, direct(alice, "A1", "hello there")).ok);
    ASSERT_TRUE(ledger->deliver(*conn, direct(alice, "A2", "second")).ok);
    ASSERT_TRUE(ledger->wait_settled("A2", 20s));
    ASSERT_TRUE(wait<WorkerReport::ChatMessagesChanged>(
        [](const WorkerReport::ChatMessagesChanged& c) { return c.messages.at(0).id == "A2"; }));
  }
};

struct Row {
  const char* name;
  std::function<C()> command;
  std::function<bool(const WorkerReport&)> report;
  std::function<void(archive::Archive&)> check;
};

TEST_F(Commands, EachCommandFamilyReachesTheArchiveAndTheWindow) {
  begin();
  const Row rows[] = {
      {"mark read",
       [] {
         return C{C::MarkChatRead{kAlice, true}};
       },
       [](const WorkerReport& r) {
         const auto* u = std::get_if<WorkerReport::ChatUpdated>(&r.payload);
         return u && u->chat.id == kAlice && u->chat.unread == 0;
       },
       [](archive::Archive& a) { EXPECT_EQ((*a.chat(kAlice))->unread, 0u); }},
      {"react",
       [] {
         return C{C::SendReaction{kAlice, "A1", "👍"}};
       },
       [](const WorkerReport& r) {
         const auto* u = std::get_if<WorkerReport::MessageUpdated>(&r.payload);
         return u && u->message.id == "A1" && !u->message.reactions.empty();
       },
       [](archive::Archive& a) { EXPECT_EQ((*a.message(kAlice, "A1"))->reactions.at(0).emoji, "👍"); }},
      {"delete for me",
       [] {
         return C{C::DeleteForMe{kAlice, {"A2"}}};
       },
       [](const WorkerReport& r) {
         const auto* m = std::get_if<WorkerReport::MessageRemoved>(&r.payload);
         return m && m->chat == kAlice && m->id == "A2";
       },
       [](archive::Archive& a) { EXPECT_FALSE(*a.message(kAlice, "A2")); }},
      {"mute",
       [] {
         return C{C::SetChatMuted{kAlice, 1'900'000'000}};
       },
       [](const WorkerReport& r) {
         const auto* u = std::get_if<WorkerReport::ChatUpdated>(&r.payload);
         return u && u->chat.muted_until == std::optional<std::int64_t>(1'900'000'000);
       },
       nullptr},
      {"archive",
       [] {
         return C{C::ArchiveChat{kAlice, true}};
       },
       [](const WorkerReport& r) {
         const auto* u = std::get_if<WorkerReport::ChatUpdated>(&r.payload);
         return u && u->chat.id == kAlice && u->chat.archived;
       },
       [](archive::Archive& a) { EXPECT_TRUE((*a.chat(kAlice))->archived); }},
      {"pin",
       [] {
         return C{C::SetChatPinned{kAlice, true}};
       },
       [](const WorkerReport& r) {
         const auto* u = std::get_if<WorkerReport::ChatUpdated>(&r.payload);
         return u && u->chat.id == kAlice && u->chat.pinned;
       },
       nullptr},
      {"send text",
       [] {
         return C{C::SendText{kAlice, {"a reply", std::nullopt, {}, std::nullopt, std::nullopt}}};
       },
       [](const WorkerReport& r) {
         const auto* c = std::get_if<WorkerReport::ChatMessagesChanged>(&r.payload);
         return c && c->chat == kAlice && c->messages.at(0).from_me &&
                c->messages.at(0).status == archive::MessageStatus::Pending;
       },
       nullptr},
      {"open chat",
       [] {
         return C{C::OpenChat{kAlice, std::nullopt}};
       },
       [](const WorkerReport& r) {
         const auto* c = std::get_if<WorkerReport::ChatMessagesChanged>(&r.payload);
         return c && c->chat == kAlice && c->messages.size() == 2 && c->messages.front().id == "A1";
       },
       nullptr},
      {"search", [] { return C{C::SearchMessages{"hello"}}; },
       [](const WorkerReport& r) {
         const auto* s = std::get_if<WorkerReport::SearchResults>(&r.payload);
         return s && s->query == "hello" && s->messages.size() == 1 && s->messages[0].id == "A1";
       },
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t from = seen.size();
    handle.send(row.command());
    EXPECT_TRUE(wait_report(row.report, 20s, from)) << row.name;
  }
  handle.send(C{C::SaveDraft{kAlice, "half a thought"}});
  stop_worker();
  auto a = open_archive();
  for (const auto& row : rows)
    if (row.check) {
      SCOPED_TRACE(row.name);
      row.check(a);
    }
  auto drafts = a.drafts();
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ(drafts->at(0).second, "half a thought");
}

// A sent message is filed as pending; the server's acknowledgement moves it to the server's time.
TEST_F(Commands, TheServersAcknowledgementMovesASentMessageToTheServersTime) {
  begin();
  const std::size_t from = seen.size();
  handle.send(C{C::SendText{kAlice, {"on its way", std::nullopt, {}, std::nullopt, std::nullopt}}});
  const auto* filed = wait<WorkerReport::ChatMessagesChanged>(
      [](const WorkerReport::ChatMessagesChanged& c) { return c.messages.at(0).from_me; }, 20s, from);
  ASSERT_NE(filed, nullptr);
  const std::string id = filed->messages.at(0).id;
  EXPECT_EQ(filed->messages.at(0).status, archive::MessageStatus::Pending);
  // An acknowledgement of another class, and one for an id never sent, change nothing.
  conn->send(cs::Node("ack", {{"class", std::string("receipt")}, {"id", id}, {"t", std::string("1800000000")}}));
  conn->send(cs::Node(
      "ack", {{"class", std::string("message")}, {"id", std::string("NOT-SENT")}, {"t", std::string("1800000000")}}));
  conn->send(cs::Node("ack", {{"class", std::string("message")}, {"id", id}, {"t", std::string("1800000123")}}));
  const auto* moved = wait<WorkerReport::MessageUpdated>(
      [&](const WorkerReport::MessageUpdated& u) { return u.message.id == id; }, 20s, from);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->message.timestamp, 1'800'000'123);
  stop_worker();
  auto a = open_archive();
  EXPECT_EQ((*a.message(kAlice, id))->timestamp, 1'800'000'123);
}

// The send gate: read-only and left chats, blocked contacts, and the time before the state is published.
TEST_F(Commands, TheSendGateRefusesChatsThatCannotBeWrittenTo) {
  begin();
  {
    handle.shut_down();
    auto a = open_archive();
    ASSERT_TRUE(a.ensure_chat("120363000000000009@g.us", "Old group"));
    ASSERT_TRUE(a.set_left("120363000000000009@g.us", true));
  }
  start_worker();
  ASSERT_TRUE(wait_link(LinkState::Kind::Connected, 30s));
  const struct {
    const char* chat;
    const char* text;
  } refused[] = {
      {"120363000000000009@g.us", "This conversation is read-only in Velmora"},
      {"status@broadcast", "This conversation is read-only in Velmora"},
      {"123@newsletter", "This conversation is read-only in Velmora"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.chat);
    const std::size_t from = seen.size();
    handle.send(C{C::SendText{r.chat, {"no", std::nullopt, {}, std::nullopt, std::nullopt}}});
    const auto* notice = wait<WorkerReport::Notice>({}, 20s, from);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text, r.text);
  }
  stop_worker();
  auto a = open_archive();
  auto left = a.messages_before("120363000000000009@g.us", std::nullopt, 10);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "nothing filed for a refused send";
}

TEST_F(Commands, BeforeThePhoneStateIsKnownSendsAreRefusedAndChatReportsHeldBack) {
  start_server(false);
  prelink();
  {
    auto a = open_archive();
    ASSERT_TRUE(a.set_meta("chat_privacy_ready_v1", "pending"));
  }
  start_worker();
  conn = connection(0);
  ASSERT_TRUE(wait_link(LinkState::Kind::Connected, 30s));
  handle.send(C{C::SendText{kAlice, {"too early", std::nullopt, {}, std::nullopt, std::nullopt}}});
  const auto* notice = wait<WorkerReport::Notice>();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text, "This conversation is read-only in Velmora");
  for (const auto& r : seen) EXPECT_FALSE(r.about_chats()) << static_cast<int>(r.kind());
  // At the latest 10 s after the start the whole state is published at once.
  ASSERT_TRUE(wait<WorkerReport::Chats>({}, 30s));
}

}  // namespace
}  // namespace velmora::backend::testing
