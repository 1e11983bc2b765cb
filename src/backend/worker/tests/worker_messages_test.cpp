// Through the worker against the stand-in: a contact's text, reply, reaction, edit, revoke and pin are
// filed and reported in their order; a typed text goes out on the wire to the contact's device, the
// server's acknowledgement makes it sent; a send the service refuses ends as failed with a notice.
#include <velmora_test/chat_server/fanout_reader.h>
#include <velmora_test/chat_server/usync_directory.h>

#include "worker_fixture.h"

namespace velmora::backend::testing {
namespace {

using C = WorkerCommand;
namespace k = content::kind;
const std::string kContact = "15550001111@s.whatsapp.net";

// The service's message payloads, written field by field.
struct Pb {
  cs::Bytes out;
  Pb& varint(std::uint32_t field, std::uint64_t v) {
    put(static_cast<std::uint64_t>(field) << 3);
    put(v);
    return *this;
  }
  Pb& bytes(std::uint32_t field, std::string_view s) {
    put((static_cast<std::uint64_t>(field) << 3) | 2);
    put(s.size());
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  Pb& sub(std::uint32_t field, const Pb& inner) {
    return bytes(field, std::string_view(reinterpret_cast<const char*>(inner.out.data()), inner.out.size()));
  }

 private:
  void put(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
};

Pb key_of(const std::string& id) { return Pb().bytes(1, kContact).bytes(3, id); }

struct Messages : WorkerRig {
  std::shared_ptr<cs::UsyncDirectory> directory = std::make_shared<cs::UsyncDirectory>();

  // The linked account's devices and the contact's phone, as the service lists them.
  void list_devices() {
    directory->install(*server);
    directory->set("15551230000",
                   cs::UsyncAccount{{cs::UsyncDevice{0, std::nullopt, false}, cs::UsyncDevice{7, std::nullopt, false}},
                                    std::nullopt,
                                    std::nullopt});
    directory->set("15550001111",
                   cs::UsyncAccount{{cs::UsyncDevice{0, std::nullopt, false}}, std::nullopt, std::nullopt});
  }

  // Nothing waits offline: sends wait for this.
  void offline_done() {
    ASSERT_TRUE(conn->send(cs::Node("ib", {}, cs::Node::Children{cs::Node("offline", {{"count", "0"}})})).ok);
  }

  void deliver(cs::SignalPeer& p, const std::string& id, const Pb& payload) {
    auto enc = p.encrypt(kAccount, cs::pad_plaintext(payload.out));
    ASSERT_TRUE(enc);
    ASSERT_TRUE(ledger->deliver(*conn, cs::message_stanza(id, p.address(), std::nullopt, kT, {*enc})).ok);
    ASSERT_TRUE(ledger->wait_settled(id, 20s)) << id;
  }
};

TEST_F(Messages, AContactsTextReplyReactionEditRevokeAndPinAreFiledInOrder) {
  begin_connected();
  auto alice = peer(user("15550001111"), 61);
  deliver(alice, "T1", Pb().bytes(1, "hello"));
  deliver(
      alice, "T2",
      Pb().sub(
          6, Pb().bytes(1, "a reply").sub(17, Pb().bytes(1, "T1").bytes(2, kContact).sub(3, Pb().bytes(1, "hello")))));
  deliver(alice, "R1", Pb().sub(46, Pb().sub(1, key_of("T1")).bytes(2, "👍").varint(4, 1'700'000'100'000)));
  deliver(alice, "E1", Pb().sub(12, Pb().sub(1, key_of("T1")).varint(2, 14).sub(14, Pb().bytes(1, "hello, edited"))));
  deliver(alice, "V1", Pb().sub(12, Pb().sub(1, key_of("T2")).varint(2, 0)));
  deliver(alice, "P1", Pb().sub(63, Pb().sub(1, key_of("T1")).varint(2, 1)));
  // The pin dates from the message (long ago): it is filed, though its week has passed today.
  ASSERT_TRUE(wait<WorkerReport::PinnedMessages>());

  std::vector<std::string> order;
  for (const auto& r : seen) {
    if (const auto* c = std::get_if<WorkerReport::ChatMessagesChanged>(&r.payload); c && c->chat == kContact)
      order.push_back("new " + c->messages.at(0).id);
    if (const auto* u = std::get_if<WorkerReport::MessageUpdated>(&r.payload))
      order.push_back("update " + u->message.id);
    if (const auto* p = std::get_if<WorkerReport::PinnedMessages>(&r.payload)) order.push_back("pins " + p->chat);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"new T1", "new T2", "update T1", "update T1", "update T2", "pins " + kContact}));
  stop_worker();
  auto a = open_archive();
  auto t1 = a.message(kContact, "T1");
  ASSERT_TRUE(t1 && *t1);
  EXPECT_EQ(std::get<k::Text>((*t1)->content).text, "hello, edited");
  ASSERT_EQ((*t1)->reactions.size(), 1u);
  EXPECT_EQ((*t1)->reactions[0].emoji, "👍");
  auto t2 = a.message(kContact, "T2");
  ASSERT_TRUE(t2 && *t2);
  EXPECT_TRUE(std::holds_alternative<k::Revoked>((*t2)->content));
  ASSERT_TRUE((*t2)->quoted);
  EXPECT_EQ((*t2)->quoted->id, "T1");
  auto pins = a.pinned_messages(kContact, kT + 60);
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ(pins->at(0).id, "T1");
}

TEST_F(Messages, WhatThePhoneSentIsFiledAsOwnInItsChatWithItsReplyAndReaction) {
  begin_connected();
  auto phone = peer(user("15551230000"), 62);
  auto own = [&](const std::string& id, const Pb& inner) {
    auto enc = phone.encrypt(kAccount, cs::pad_plaintext(Pb().sub(31, Pb().bytes(1, kContact).sub(2, inner)).out));
    ASSERT_TRUE(enc);
    auto stanza = cs::message_stanza(id, phone.address(), std::nullopt, kT, {*enc});
    stanza.attrs.emplace_back("recipient", std::string(kContact));
    ASSERT_TRUE(ledger->deliver(*conn, stanza).ok);
    ASSERT_TRUE(ledger->wait_settled(id, 20s)) << id;
  };
  own("S1", Pb().bytes(1, "sent from the phone"));
  own("S2",
      Pb().sub(6, Pb().bytes(1, "and a reply").sub(17, Pb().bytes(1, "S1").bytes(2, "15551230000@s.whatsapp.net"))));
  own("S3",
      Pb().sub(
          46,
          Pb().sub(1, Pb().bytes(1, kContact).varint(2, 1).bytes(3, "S1")).bytes(2, "❤").varint(4, 1'700'000'200'000)));
  ASSERT_TRUE(wait<WorkerReport::MessageUpdated>([](const auto& u) { return u.message.id == "S1"; }));

  std::vector<std::string> order;
  for (const auto& r : seen) {
    if (const auto* c = std::get_if<WorkerReport::ChatMessagesChanged>(&r.payload); c && c->chat == kContact)
      order.push_back("new " + c->messages.at(0).id + (c->messages.at(0).from_me ? " mine" : ""));
    if (const auto* u = std::get_if<WorkerReport::MessageUpdated>(&r.payload))
      order.push_back("update " + u->message.id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"new S1 mine", "new S2 mine", "update S1"}));
  stop_worker();
  auto a = open_archive();
  auto s1 = a.message(kContact, "S1");
  ASSERT_TRUE(s1 && *s1);
  EXPECT_TRUE((*s1)->from_me);
  EXPECT_EQ(std::get<k::Text>((*s1)->content).text, "sent from the phone");
  ASSERT_EQ((*s1)->reactions.size(), 1u);
  EXPECT_EQ((*s1)->reactions[0].emoji, "❤");
  auto s2 = a.message(kContact, "S2");
  ASSERT_TRUE(s2 && *s2);
  ASSERT_TRUE((*s2)->quoted);
  EXPECT_EQ((*s2)->quoted->id, "S1");
}

TEST_F(Messages, ATypedTextGoesOutOnTheWireAndTheServersAckMakesItSent) {
  prelink();
  start_server(false);
  list_devices();
  cs::SignalPeer alice(cs::Address{"15550001111", "s.whatsapp.net", 0}, 71);
  const auto b = alice.public_bundle();
  prekeys->add_public_primary("15550001111", b.registration_id, b.identity, b.signed_id, b.signed_key, b.signature,
                              b.one_time);
  start_worker();
  conn = connection(0);
  ASSERT_TRUE(wait_link(LinkState::Kind::Connected, 30s));
  offline_done();

  const std::size_t from = seen.size();
  handle.send(C{C::SendText{kContact, {"hello from the desk", std::nullopt, {}, std::nullopt, std::nullopt}}});
  const auto* filed = wait<WorkerReport::ChatMessagesChanged>(
      [](const WorkerReport::ChatMessagesChanged& c) { return c.messages.at(0).from_me; }, 20s, from);
  ASSERT_NE(filed, nullptr);
  const auto pending = filed->messages.at(0);
  EXPECT_EQ(pending.status, archive::MessageStatus::Pending) << "filed before anything went out";
  auto stanza = conn->expect(cs::match("message", {{"id", pending.id}}), 20s);
  ASSERT_TRUE(stanza);
  const cs::PeerDirectory peers{{alice.address().text(), &alice}};
  auto copies = cs::read_copies(*stanza, kAccount, peers);
  auto mine = std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c.device == alice.address(); });
  ASSERT_NE(mine, copies.end());
  EXPECT_FALSE(mine->error) << *mine->error;
  EXPECT_EQ(mine->text, std::optional<std::string>("hello from the desk"));

  const auto* sent = wait<WorkerReport::MessageUpdated>(
      [&](const auto& u) { return u.message.id == pending.id && u.message.status == archive::MessageStatus::Sent; },
      20s, from);
  ASSERT_NE(sent, nullptr);
  conn->send(
      cs::Node("ack", {{"class", std::string("message")}, {"id", pending.id}, {"t", std::string("1800000321")}}));
  ASSERT_TRUE(wait<WorkerReport::MessageUpdated>(
      [&](const auto& u) { return u.message.id == pending.id && u.message.timestamp == 1'800'000'321; }, 20s, from));
  stop_worker();
  auto a = open_archive();
  auto m = a.message(kContact, pending.id);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->status, archive::MessageStatus::Sent);
  auto raw = a.raw_message(kContact, pending.id);
  ASSERT_TRUE(raw && *raw) << "the message as it was sent is kept";
}

TEST_F(Messages, ASendTheServiceCannotCarryEndsAsFailedWithANotice) {
  prelink();
  start_server(false);
  list_devices();  // the service lists the contact's phone but hands out no keys for it
  start_worker();
  conn = connection(0);
  ASSERT_TRUE(wait_link(LinkState::Kind::Connected, 30s));
  offline_done();
  const std::size_t from = seen.size();
  handle.send(C{C::SendText{kContact, {"into the void", std::nullopt, {}, std::nullopt, std::nullopt}}});
  const auto* failed = wait<WorkerReport::MessageUpdated>(
      [](const auto& u) { return u.message.status == archive::MessageStatus::Failed; }, 60s, from);
  ASSERT_NE(failed, nullptr);
  const auto* notice =
      wait<WorkerReport::Notice>([](const auto& n) { return n.text.starts_with("Message not sent: "); }, 20s, from);
  ASSERT_NE(notice, nullptr);
  stop_worker();
  auto a = open_archive();
  auto m = a.message(kContact, failed->message.id);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->status, archive::MessageStatus::Failed);
}

TEST_F(Messages, ATextToAReplyThatIsNotStoredOrWithoutAConnectionIsRefusedAndNotFiled) {
  begin_connected();
  const std::size_t from = seen.size();
  C::TextMessage reply{"about that", std::nullopt, {}, ReplyContext{"NOT-STORED", std::nullopt}, std::nullopt};
  handle.send(C{C::SendText{kContact, reply}});
  const auto* refused = wait<WorkerReport::SendRefused>({}, 20s, from);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->reason, static_cast<std::uint8_t>(SendRefusal::ReplyUnavailable));
  EXPECT_EQ(refused->pending, "about that");
  EXPECT_EQ(refused->reply, std::optional<std::string>("NOT-STORED"));
  stop_worker();
  auto a = open_archive();
  auto stored = a.messages_before(kContact, std::nullopt, 10);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

}  // namespace
}  // namespace velmora::backend::testing
