// Received messages through the worker: filed into the archive before they are acknowledged, reported in
// order, and never acknowledged when the archive could not keep them.
#include "worker_fixture.h"

namespace velmora::backend::testing {
namespace {

struct Received : WorkerRig {
  void begin() { begin_connected(); }
  void deliver(const cs::Node& stanza) { ASSERT_TRUE(ledger->deliver(*conn, stanza).ok); }
  // The ids of the messages reported for `chat`, in report order.
  std::vector<std::string> reported(const std::string& chat) {
    std::vector<std::string> ids;
    for (const auto& r : seen)
      if (const auto* c = std::get_if<WorkerReport::ChatMessagesChanged>(&r.payload); c && c->chat == chat)
        for (const auto& m : c->messages) ids.push_back(m.id);
    return ids;
  }
};

TEST_F(Received, MessagesAreFiledReportedInOrderAndAcknowledgedOnce) {
  begin();
  auto alice = peer(user("15550001111"), 11);
  auto bob = peer(user("15550002222"), 12);
  std::vector<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    for (auto* p : {&alice, &bob}) {
      const std::string id = "M" + std::to_string(ids.size());
      deliver(direct(*p, id, p->address().text() + " #" + std::to_string(round)));
      ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    ASSERT_TRUE(ledger->wait_settled(id, 20s)) << id;
    EXPECT_EQ(ledger->answers(id).receipts.size(), 1u) << id;
  }
  const std::string a = "15550001111@s.whatsapp.net";
  const std::string b = "15550002222@s.whatsapp.net";
  ASSERT_TRUE(wait<WorkerReport::ChatMessagesChanged>(
      [&](const WorkerReport::ChatMessagesChanged& c) { return c.chat == b && c.messages.at(0).id == "M5"; }));
  EXPECT_EQ(reported(a), (std::vector<std::string>{"M0", "M2", "M4"}));
  EXPECT_EQ(reported(b), (std::vector<std::string>{"M1", "M3", "M5"}));
  // The window learns of new messages too, for its notifications, and of the chat rows.
  EXPECT_TRUE(wait<WorkerReport::ChatActivity>([&](const auto& c) { return c.message.id == "M4"; }));
  const auto* row = wait<WorkerReport::ChatUpdated>(
      [&](const WorkerReport::ChatUpdated& u) { return u.chat.id == a && u.chat.unread == 3; });
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->chat.name, "+1 555 000 1111");

  stop_worker();
  auto archive = open_archive();
  auto stored = archive.messages_before(a, std::nullopt, 10);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ(std::get<content::kind::Text>(stored->front().content).text, "15550001111@s.whatsapp.net #0");
  EXPECT_EQ(stored->back().id, "M4");
  auto chat = archive.chat(a);
  ASSERT_TRUE(chat && *chat);
  EXPECT_EQ((*chat)->unread, 3u);
}

// A batch that the archive could not keep is not acknowledged, so the service delivers it again, and it is
// shown only once it is kept.
TEST_F(Received, AMessageTheArchiveCouldNotKeepIsNotAcknowledgedAndIsFiledOnRedelivery) {
  begin();
  auto alice = peer(user("15550001111"), 21);
  deliver(direct(alice, "K0", "kept"));
  ASSERT_TRUE(ledger->wait_settled("K0", 20s));
  {
    // Another writer holds the archive: the worker's writes fail after the busy wait.
    auto holder = open_archive();
    ASSERT_TRUE(holder.connection().execute_batch("BEGIN IMMEDIATE"));
    deliver(direct(alice, "L1", "while locked"));
    ASSERT_TRUE(log.wait_for("could not store a message", 60s));
    ASSERT_TRUE(holder.connection().execute_batch("COMMIT"));
  }
  // Nothing of it reached the service or the window.
  EXPECT_TRUE(ledger->answers("L1").receipts.empty());
  EXPECT_TRUE(ledger->answers("L1").acks.empty());
  for (const auto& r : seen) {
    if (const auto* c = std::get_if<WorkerReport::ChatMessagesChanged>(&r.payload)) {
      for (const auto& m : c->messages) EXPECT_NE(m.id, "L1");
    }
  }
  // The service delivers it again; now it is kept, shown once and acknowledged.
  EXPECT_EQ(ledger->redeliver(*conn), 1u);
  ASSERT_TRUE(ledger->wait_settled("L1", 20s));
  EXPECT_EQ(ledger->answers("L1").receipts.size(), 1u);
  ASSERT_TRUE(wait<WorkerReport::ChatMessagesChanged>(
      [](const WorkerReport::ChatMessagesChanged& c) { return c.messages.at(0).id == "L1"; }));
  stop_worker();
  std::size_t shown = 0;
  for (const auto& r : seen)
    if (const auto* c = std::get_if<WorkerReport::ChatMessagesChanged>(&r.payload))
      for (const auto& m : c->messages) shown += m.id == "L1" ? 1 : 0;
  EXPECT_EQ(shown, 1u);
  auto archive = open_archive();
  auto stored = archive.message("15550001111@s.whatsapp.net", "L1");
  ASSERT_TRUE(stored && *stored);
  auto chat = archive.chat("15550001111@s.whatsapp.net");
  ASSERT_TRUE(chat && *chat);
  EXPECT_EQ((*chat)->unread, 2u) << "counted once";
}

// A logout whose wipe cannot clear the archive is reported as a failure; no phone is linked onto the old
// archive until the wipe has succeeded, and then the old chats never come back.
TEST_F(Received, AFailedWipeIsReportedAndRetriedBeforeANewPhoneCanLink) {
  begin();
  auto alice = peer(user("15550001111"), 31);
  deliver(direct(alice, "W0", "old account"));
  ASSERT_TRUE(ledger->wait_settled("W0", 20s));
  ASSERT_TRUE(wait<WorkerReport::ChatMessagesChanged>());
  const std::size_t before = seen.size();
  auto holder = std::make_optional(open_archive());
  ASSERT_TRUE(holder->connection().execute_batch("BEGIN IMMEDIATE"));
  conn->send(cs::Node("stream:error", {{"code", std::string("401")}}));
  const auto failed = wait<WorkerReport::LinkState>(
      [](const WorkerReport::LinkState& l) { return l.state.kind == LinkState::Kind::Failed; }, 60s, before);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->state.reason.find("could not remove"), std::string::npos) << failed->state.reason;
  EXPECT_TRUE(wait<WorkerReport::Notice>({}, 5s, before));
  // Not reported as logged out, and no client runs meanwhile: the server sees no new connection.
  for (std::size_t i = before; i < seen.size(); ++i) {
    if (const auto* l = std::get_if<WorkerReport::LinkState>(&seen[i].payload)) {
      EXPECT_NE(l->state.kind, LinkState::Kind::LoggedOut);
    }
  }
  EXPECT_EQ(server->wait_connection(1, 100ms), nullptr);
  ASSERT_TRUE(holder->connection().execute_batch("COMMIT"));
  holder.reset();
  // The tick tries again; then the account is empty and the link starts afresh.
  const auto out = wait_link(LinkState::Kind::LoggedOut, 60s, before);
  ASSERT_TRUE(out);
  // The empty account went to the window; no list with the old chat follows.
  const auto empty = wait_report(
      [](const WorkerReport& r) {
        const auto* c = std::get_if<WorkerReport::Chats>(&r.payload);
        return c != nullptr && c->chats.empty();
      },
      5s, before);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(wait_link(LinkState::Kind::Connecting, 20s, *out));
  stop_worker();
  for (std::size_t i = *empty; i < seen.size(); ++i) {
    if (const auto* c = std::get_if<WorkerReport::Chats>(&seen[i].payload)) {
      EXPECT_TRUE(c->chats.empty());
    }
  }
  auto archive = open_archive();
  auto chats = archive.chats();
  ASSERT_TRUE(chats);
  EXPECT_TRUE(chats->empty());
  EXPECT_FALSE(std::filesystem::exists(account_folder() / "archive.db.wipe-pending"));
}

}  // namespace
}  // namespace velmora::backend::testing

namespace velmora::backend::testing {
namespace {

// The worker stopped in the middle of a burst and started again: every message the service saw
// acknowledged before the stop is in the archive, the rest are delivered again, and none is filed twice.
TEST_F(Received, AStopDuringABurstLosesNoAcknowledgedMessageAndFilesNoneTwice) {
  begin();
  auto alice = peer(user("15550001111"), 51);
  constexpr int kBurst = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kBurst; ++i) {
    ids.push_back("B" + std::to_string(i));
    deliver(direct(alice, ids.back(), "burst " + std::to_string(i)));
  }
  ASSERT_TRUE(ledger->wait_settled("B3", 20s));
  stop_worker();
  std::vector<std::string> acknowledged;
  for (const auto& id : ids)
    if (!ledger->answers(id).receipts.empty()) acknowledged.push_back(id);
  {
    auto archive = open_archive();
    for (const auto& id : acknowledged) {
      auto stored = archive.message("15550001111@s.whatsapp.net", id);
      EXPECT_TRUE(stored && *stored) << id << " was acknowledged before the stop";
    }
  }
  start_worker();
  auto again = connection(1);
  ASSERT_TRUE(wait_link(LinkState::Kind::Connected, 30s));
  (void)ledger->redeliver(*again);
  for (const auto& id : ids) EXPECT_TRUE(ledger->wait_settled(id, 30s)) << id;
  stop_worker();
  auto archive = open_archive();
  auto stored = archive.messages_before("15550001111@s.whatsapp.net", std::nullopt, 100);
  ASSERT_TRUE(stored);
  EXPECT_LE(stored->size(), ids.size());
  EXPECT_GE(stored->size(), acknowledged.size());
  auto chat = archive.chat("15550001111@s.whatsapp.net");
  ASSERT_TRUE(chat && *chat);
  EXPECT_EQ((*chat)->unread, static_cast<std::uint32_t>(stored->size())) << "each counted once";
}

}  // namespace
}  // namespace velmora::backend::testing
