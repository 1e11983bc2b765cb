// History sync through the worker against the stand-in: the account's phone announces chunks inline, the
// client takes them, and the worker files their chats and messages, telling the window that history is
// loading and how far it has got; a chunk it cannot read becomes a notice and files nothing.
#include <velmora_test/chat_server/history_chunk.h>

#include "worker_fixture.h"

namespace velmora::backend::testing::history {
namespace {

namespace k = content::kind;
const std::string kAlice = "15550001111@s.whatsapp.net";
const std::string kBob = "15550002222@s.whatsapp.net";
const std::string kFamily = "120363000@g.us";
constexpr std::uint32_t kRecent = 3;

struct History : WorkerRig {
  // The phone: the account's primary device.
  std::optional<cs::SignalPeer> phone;

  void begin() {
    begin_connected();
    phone.emplace(peer(user("15551230000"), 71));
  }
  void announce(const std::string& id, const cs::Bytes& notice) {
    auto enc = phone->encrypt(kAccount, cs::pad_plaintext(notice));
    ASSERT_TRUE(enc);
    auto stanza = cs::message_stanza(id, phone->address(), std::nullopt, kT, {*enc});
    stanza.set("category", std::string("peer"));  // the phone's messages to its own devices
    ASSERT_TRUE(ledger->deliver(*conn, stanza).ok);
  }
  const WorkerReport::ChatUpdated* chat_row(const std::string& chat, std::size_t from = 0) {
    return wait<WorkerReport::ChatUpdated>([&](const auto& u) { return u.chat.id == chat; }, 30s, from);
  }
};

TEST_F(History, ThePhonesChunksAreFiledWithLoadingAndProgressReported) {
  begin();
  cs::HistoryConversation alice{kAlice,
                                {{"A1", false, kT - 300, "hello from the past", std::nullopt, std::nullopt},
                                 {"A2", true, kT - 200, "my old answer", 4, std::nullopt},
                                 {"A3", false, kT - 100, "and again", std::nullopt, std::nullopt}},
                                std::nullopt,
                                2,
                                true,
                                std::nullopt};
  cs::HistoryConversation family{kFamily,
                                 {{"G1", false, kT - 50, "family news", std::nullopt, kBob}},
                                 "Family",
                                 std::nullopt,
                                 std::nullopt,
                                 1'699'000'000};
  announce("H1", cs::inline_history_notice(kRecent, cs::history_chunk(kRecent, {alice, family}, {{kBob, "Bobby"}}), 40));
  ASSERT_NE(chat_row(kFamily), nullptr);
  const std::size_t first = seen.size();
  cs::HistoryConversation bob{kBob, {{"B1", false, kT - 10, "bob's last", std::nullopt, std::nullopt}}, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt};
  announce("H2", cs::inline_history_notice(kRecent, cs::history_chunk(kRecent, {bob}), 100));
  ASSERT_NE(chat_row(kBob, first), nullptr);

  // Loading, then the progress of each chunk, in order; the loading ends only once history is quiet.
  std::vector<std::string> status;
  for (const auto& r : seen) {
    if (const auto* h = std::get_if<WorkerReport::HistoryStatus>(&r.payload); h && (h->loading || !status.empty()))
      status.push_back(h->loading ? "loading" : "done");
    if (const auto* p = std::get_if<WorkerReport::HistoryProgress>(&r.payload))
      status.push_back(std::to_string(p->percent));
  }
  EXPECT_EQ(status, (std::vector<std::string>{"loading", "40", "100"}));
  EXPECT_TRUE(ledger->wait_settled("H1", 20s));

  stop_worker();
  auto a = open_archive();
  auto msgs = a.messages_before(kAlice, std::nullopt, 10);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ(msgs->at(0).id, "A1");
  EXPECT_EQ(std::get<k::Text>(msgs->at(0).content).text, "hello from the past");
  EXPECT_FALSE(msgs->at(0).from_me);
  EXPECT_TRUE(msgs->at(1).from_me);
  EXPECT_EQ(msgs->at(1).status, archive::MessageStatus::Read);
  auto row = a.chat(kAlice);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->unread, 2u);
  EXPECT_TRUE((*row)->archived);
  EXPECT_EQ((*row)->last_activity, kT - 100);
  auto group = a.chat(kFamily);
  ASSERT_TRUE(group && *group);
  EXPECT_EQ((*group)->name, "Family");
  EXPECT_TRUE((*group)->pinned);
  auto g1 = a.message(kFamily, "G1");
  ASSERT_TRUE(g1 && *g1);
  EXPECT_EQ((*g1)->sender, kBob);
  auto b1 = a.message(kBob, "B1");
  ASSERT_TRUE(b1 && *b1);
  auto bob_contact = a.contact(kBob);
  ASSERT_TRUE(bob_contact && *bob_contact);
  EXPECT_EQ((*bob_contact)->push_name, std::optional<std::string>("Bobby"));
}

TEST_F(History, AChunkTheWorkerCannotReadIsANoticeAndFilesNothing) {
  begin();
  cs::HistoryConversation alice{kAlice, {{"X1", false, kT, "lost", std::nullopt, std::nullopt}}, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt};
  announce("H3", cs::inline_history_notice(kRecent, cs::history_chunk_with_broken_names({alice}), 10));
  const auto* notice = wait<WorkerReport::Notice>(
      [](const auto& n) { return n.text.starts_with("Could not read part of the chat history: "); }, 30s);
  ASSERT_NE(notice, nullptr);
  EXPECT_NE(notice->text.find("Failed to decode HistorySync protobuf: "), std::string::npos) << notice->text;
  stop_worker();
  auto a = open_archive();
  auto x1 = a.message(kAlice, "X1");
  ASSERT_TRUE(x1);
  EXPECT_FALSE(x1->has_value());
}

}  // namespace
}  // namespace velmora::backend::testing::history
