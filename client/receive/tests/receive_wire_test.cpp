// The receive path end to end: a real client over a real store file, logged in to the stand-in, receiving
// messages that other users' devices encrypted with real Signal sessions. What the service sees (receipts,
// acknowledgements, nacks, retry receipts per stanza id) and what the client publishes are checked together.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "message_schema/common.schema.h"
#include "message_schema/message.schema.h"
#include "online_fixture.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/durability_hooks.h"
#include "orvalis/client/msg_secrets_link.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/persistence/msg_secret_buffer.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/receive/commit_summary.h"
#include "orvalis/receive/control_messages.h"
#include "orvalis/receive/receipt.h"
#include "orvalis/receive/receive_path.h"
#include "velmora_test/chat_server/message_ledger.h"
#include "velmora_test/chat_server/signal_peer.h"
#include "zadazi/stanza/message_info.h"
#include "zadazi/store/lid_pn_cache.h"

namespace orvalis::client::testing {
namespace {

constexpr std::int64_t kT = 1'700'000'100;
const cs::Address kAccount{"15551230000", "s.whatsapp.net", 7};
const cs::Address kGroup{"120363000000000001", "g.us", 0};

cs::Address user(std::string u, std::uint16_t device = 0) {
  return cs::Address{std::move(u), "s.whatsapp.net", device};
}

struct ReceiveWire : Online {
  std::shared_ptr<cs::MessageLedger> ledger = std::make_shared<cs::MessageLedger>();
  std::shared_ptr<receive::ReceivePath> path;
  std::shared_ptr<cs::Connection> conn;

  void begin() {
    start();
    ledger->install(*server);
    path = receive::install_receive_path(*client);
    run_in_background();
    conn = server->wait_connection(0, 10s);
    ASSERT_TRUE(conn && conn->wait_established(10s));
    ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
  }

  // The account device's public keys, as a pre-key fetch would hand them out.
  cs::DeviceBundle bundle() const { return cs::bundle_of(disk->pm->device_snapshot()->row, kAccount.device); }

  cs::SignalPeer peer(cs::Address device, std::uint64_t seed) {
    cs::SignalPeer p(std::move(device), seed);
    EXPECT_TRUE(p.open_session(kAccount, bundle()));
    return p;
  }

  cs::EncPayload pairwise(cs::SignalPeer& p, const cs::Bytes& payload) {
    auto enc = p.encrypt(kAccount, cs::pad_plaintext(payload));
    EXPECT_TRUE(enc.has_value());
    return enc.value_or(cs::EncPayload{});
  }

  cs::Node direct(cs::SignalPeer& p, const std::string& id, const std::string& text) {
    return cs::message_stanza(id, p.address(), std::nullopt, kT, {pairwise(p, cs::text_payload(text))});
  }

  // A group message: with `distribute`, the pairwise part carries the sender key first.
  cs::Node group(cs::SignalPeer& p, const std::string& id, const std::string& text, bool distribute) {
    std::vector<cs::EncPayload> encs;
    const std::string g = kGroup.text();
    const auto skdm = p.sender_key_distribution(g);
    if (distribute) encs.push_back(pairwise(p, cs::distribution_payload(g, skdm)));
    auto sk = p.group_encrypt(g, cs::pad_plaintext(cs::text_payload(text)));
    EXPECT_TRUE(sk.has_value());
    encs.push_back(sk.value_or(cs::EncPayload{}));
    return cs::message_stanza(id, kGroup, p.address(), kT, encs);
  }

  void deliver(const cs::Node& stanza) { ASSERT_TRUE(ledger->deliver(*conn, stanza).ok); }

  // The published messages, in order: (chat, id, text).
  std::vector<std::tuple<std::string, std::string, std::string>> published(std::size_t n) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto e = events->wait_for(EventType::Message, 10s, i);
      if (!e) break;
      const auto* m = e->get<MessageEvent>();
      if (m == nullptr || !m->message || !m->envelope) break;
      out.emplace_back(m->envelope->chat.to_string(), std::string(m->envelope->id.view()),
                       m->message->text.value_or(""));
    }
    return out;
  }
};

TEST_F(ReceiveWire, DirectMessagesFromSeveralSenders) {
  begin();
  auto alice = peer(user("15550001111"), 11);
  auto carol = peer(user("15550005555"), 12);
  auto bob = peer(user("15550002222"), 13);
  std::vector<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    for (auto* p : {&alice, &bob, &carol}) {
      const std::string id = "D" + std::to_string(ids.size());
      deliver(direct(*p, id, p->address().text() + " #" + std::to_string(round)));
      ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    EXPECT_TRUE(ledger->wait_settled(id, 10s)) << id;
    const auto answers = ledger->answers(id);
    ASSERT_EQ(answers.receipts.size(), 1u) << id;
    EXPECT_TRUE(answers.nacks.empty());
    EXPECT_EQ(answers.retries(), 0u);
  }
  const auto got = published(ids.size());
  ASSERT_EQ(got.size(), ids.size());
  EXPECT_EQ(events->count(EventType::Message), ids.size());
  // Order per chat: a chat's messages come out in the order they were delivered, whatever the device.
  std::map<std::string, std::vector<std::string>> per_chat;
  for (const auto& [chat, id, text] : got) per_chat[chat].push_back(id);
  ASSERT_EQ(per_chat.size(), 3u);
  EXPECT_EQ(per_chat["15550001111@s.whatsapp.net"], (std::vector<std::string>{"D0", "D3", "D6"}));
  EXPECT_EQ(per_chat["15550002222@s.whatsapp.net"], (std::vector<std::string>{"D1", "D4", "D7"}));
  EXPECT_EQ(per_chat["15550005555@s.whatsapp.net"], (std::vector<std::string>{"D2", "D5", "D8"}));
  // Chats run side by side; within one the texts arrive as they were sent.
  std::vector<std::string> alice_texts;
  for (const auto& [chat, id, text] : got)
    if (chat == "15550001111@s.whatsapp.net") alice_texts.push_back(text);
  EXPECT_EQ(alice_texts.front(), "15550001111@s.whatsapp.net #0");
}

TEST_F(ReceiveWire, GroupMessagesFromSeveralSenders) {
  begin();
  auto alice = peer(user("15550001111"), 21);
  auto bob = peer(user("15550002222"), 22);
  deliver(group(alice, "G0", "alice one", true));
  deliver(group(bob, "G1", "bob one", true));
  deliver(group(alice, "G2", "alice two", false));
  deliver(group(bob, "G3", "bob two", false));
  for (const std::string id : {"G0", "G1", "G2", "G3"}) {
    EXPECT_TRUE(ledger->wait_settled(id, 10s)) << id;
    EXPECT_TRUE(ledger->answers(id).nacks.empty()) << id;
  }
  const auto got = published(4);
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& [chat, id, text] : got) {
    EXPECT_EQ(chat, kGroup.text());
    texts.push_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"alice one", "bob one", "alice two", "bob two"}));
  EXPECT_EQ(receive::counters(*path).distributions.load(), 2u);
}

TEST_F(ReceiveWire, ARedeliveredMessageIsAcknowledgedButNotPublishedAgain) {
  begin();
  auto alice = peer(user("15550001111"), 31);
  const auto stanza = direct(alice, "R1", "once");
  deliver(stanza);
  ASSERT_TRUE(ledger->wait_settled("R1", 10s));
  ASSERT_TRUE(events->wait_for(EventType::Message, 10s));
  // The service delivers it again (its receipt was lost on the way, say).
  deliver(stanza);
  deliver(direct(alice, "R2", "next"));
  ASSERT_TRUE(ledger->wait_settled("R2", 10s));
  ASSERT_TRUE(events->wait_for(EventType::Message, 10s, 1));
  EXPECT_EQ(ledger->answers("R1").receipts.size(), 2u);
  EXPECT_EQ(events->count(EventType::Message), 2u);
}

// The secret a message carries is kept, under its chat, sender and id, before the message is published.
TEST_F(ReceiveWire, AMessageSecretIsKeptForItsFollowUps) {
  begin();
  auto alice = peer(user("15550001111"), 81);
  const cs::Bytes secret(32, 0x5a);
  deliver(cs::message_stanza("S1", alice.address(), std::nullopt, kT,
                             {pairwise(alice, cs::text_with_secret_payload("with a secret", secret))}));
  ASSERT_TRUE(ledger->wait_settled("S1", 10s));
  ASSERT_TRUE(events->wait_for(EventType::Message, 10s));
  auto buffer = msg_secret_buffer(*client);
  ASSERT_TRUE(buffer);
  auto kept = buffer->lookup_owned("15550001111@s.whatsapp.net", "15550001111@s.whatsapp.net", "S1");
  if (!kept) {
    // Already written: the store has it.
    auto stored =
        rt->block_on(disk->store->get_msg_secret("15550001111@s.whatsapp.net", "15550001111@s.whatsapp.net", "S1"));
    ASSERT_TRUE(stored.has_value() && stored->has_value() && (*stored)->has_value());
    EXPECT_TRUE(std::ranges::equal((**stored)->secret.span(), secret));
  } else {
    EXPECT_TRUE(std::ranges::equal(kept->first.span(), secret));
    EXPECT_EQ(kept->second, kT);
  }
}

// An app-state key share is taken only from the account's own devices, in a peer message: the account's
// phone is believed; a contact, and an address whose digits are the account's number under another identity
// kind, are refused and store nothing.
TEST_F(ReceiveWire, AppStateKeySharesOnlyFromTheAccountsOwnDevices) {
  begin();
  auto share = [&](cs::SignalPeer& p, std::string id, std::uint8_t key) {
    const cs::Bytes key_id{0x00, 0x01, key};
    auto stanza = cs::message_stanza(std::move(id), p.address(), std::nullopt, kT,
                                     {pairwise(p, cs::app_state_key_share_payload(key_id, cs::Bytes(32, key), 77))});
    stanza.set("category", std::string("peer"));
    return std::make_pair(stanza, key_id);
  };
  auto stored = [&](const cs::Bytes& key_id) {
    auto key = rt->block_on(disk->store->get_app_state_sync_key(key_id));
    return key.has_value() && key->has_value() && (*key)->has_value();
  };
  auto phone = peer(user("15551230000"), 91);
  auto contact = peer(user("15550001111"), 92);
  auto lookalike = peer(cs::Address{"15551230000", "lid", 0}, 93);
  const auto [own, own_id] = share(phone, "K1", 1);
  const auto [foreign, foreign_id] = share(contact, "K2", 2);
  const auto [fake, fake_id] = share(lookalike, "K3", 3);
  for (const auto* s : {&own, &foreign, &fake}) deliver(*s);
  for (const std::string id : {"K1", "K2", "K3"}) ASSERT_TRUE(ledger->wait_settled(id, 10s)) << id;
  EXPECT_TRUE(stored(own_id));
  EXPECT_FALSE(stored(foreign_id));
  EXPECT_FALSE(stored(fake_id));
  auto key = rt->block_on(disk->store->get_app_state_sync_key(own_id));
  ASSERT_TRUE(key.has_value() && key->has_value() && (*key)->has_value());
  EXPECT_EQ((**key)->timestamp, 77);
}

// The application's archive refuses the first commit: the message is neither published nor acknowledged.
// Its next delivery finds the ratchet already moved on, and the kept message is offered to the archive again,
// then published once and acknowledged.
class RefusingOnce final : public InboundDurabilityHook {
 public:
  zadazi::runtime::Task<HookResult> commit(std::shared_ptr<Client>,
                                           std::shared_ptr<const std::vector<CommitSummary>> summaries) override {
    calls.fetch_add(1);
    if (refuse.exchange(false)) co_return std::unexpected(std::string("archive busy"));
    seen.fetch_add(summaries->size());
    co_return HookResult{};
  }
  std::atomic<bool> refuse{true};
  std::atomic<int> calls{0};
  std::atomic<std::size_t> seen{0};
};

TEST_F(ReceiveWire, NothingIsAcknowledgedBeforeTheApplicationMadeItDurable) {
  auto hook = std::make_shared<RefusingOnce>();
  durability.inbound = hook;
  begin();
  auto alice = peer(user("15550001111"), 101);
  const auto stanza = direct(alice, "H1", "kept");
  deliver(stanza);
  // The refusal is seen by the hook; nothing reaches the service or the event bus.
  deliver(direct(alice, "H2", "after"));
  ASSERT_TRUE(ledger->wait_settled("H2", 10s));
  EXPECT_FALSE(ledger->answers("H1").settled());
  EXPECT_EQ(ledger->unsettled(), std::vector<std::string>{"H1"});
  // Its ratchet step is on disk, and so is the message, in its pending row; the accepted one left none.
  auto row = [&](const char* id) {
    const store::PendingInboundKey key{"15550001111@s.whatsapp.net", "15550001111@s.whatsapp.net", id};
    auto read = rt->block_on(disk->store->get_pending_inbound(key.chat, key.sender, key.id));
    EXPECT_TRUE(read.has_value() && read->has_value());
    return read.has_value() && read->has_value() && (*read)->has_value();
  };
  EXPECT_TRUE(row("H1"));
  EXPECT_FALSE(row("H2"));
  EXPECT_EQ(ledger->redeliver(*conn), 1u);
  ASSERT_TRUE(ledger->wait_settled("H1", 10s));
  const auto got = published(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<1>(got[0]), "H2");
  EXPECT_EQ(std::get<1>(got[1]), "H1");
  EXPECT_EQ(std::get<2>(got[1]), "kept");
  EXPECT_EQ(events->count(EventType::Message), 2u);
  EXPECT_EQ(hook->calls.load(), 3);
  EXPECT_EQ(hook->seen.load(), 2u);
  EXPECT_FALSE(row("H1"));
}

// A channel's message comes as plaintext: published once, acknowledged by the router.
TEST_F(ReceiveWire, NewsletterPlaintextIsPublished) {
  begin();
  const cs::Address channel{"120363000000000099", "newsletter", 0};
  cs::Node stanza("message", {{"id", std::string("N1")},
                              {"from", channel},
                              {"t", std::to_string(kT)},
                              {"type", std::string("text")},
                              {"server_id", std::string("150")}});
  stanza.content = cs::Node::Children{cs::Node("plaintext", {}, cs::text_payload("channel post"))};
  deliver(stanza);
  ASSERT_TRUE(ledger->wait_settled("N1", 10s));
  const auto got = published(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<2>(got[0]), "channel post");
  EXPECT_EQ(ledger->answers("N1").acks.size(), 1u);
}

// A group message whose sender key has not arrived is answered with a retry receipt and stays unsettled;
// the service offers it again on the next connection, and once the sender's distribution arrived it is
// decrypted and published.
TEST_F(ReceiveWire, WhatWasNotAcknowledgedIsDeliveredAgainAndThenPublished) {
  begin();
  auto alice = peer(user("15550001111"), 71);
  const std::string g = kGroup.text();
  const auto skdm = alice.sender_key_distribution(g);
  auto sk = alice.group_encrypt(g, cs::pad_plaintext(cs::text_payload("late key")));
  ASSERT_TRUE(sk.has_value());
  deliver(cs::message_stanza("W1", kGroup, alice.address(), kT, {*sk}));
  ASSERT_TRUE(ledger->wait_retry("W1", 10s));
  EXPECT_EQ(ledger->unsettled(), std::vector<std::string>{"W1"});
  EXPECT_EQ(events->count(EventType::Message), 0u);

  // The connection goes; the client connects again.
  conn->drop();
  conn = server->wait_connection(1, 20s);
  ASSERT_TRUE(conn && conn->wait_established(20s));
  ASSERT_TRUE(events->wait_for(EventType::Connected, 20s, 1));
  deliver(cs::message_stanza("W2", kGroup, alice.address(), kT, {pairwise(alice, cs::distribution_payload(g, skdm))}));
  ASSERT_TRUE(ledger->wait_settled("W2", 10s));
  EXPECT_EQ(ledger->redeliver(*conn), 1u);
  ASSERT_TRUE(ledger->wait_settled("W1", 10s));
  const auto got = published(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<1>(got[0]), "W1");
  EXPECT_EQ(std::get<2>(got[0]), "late key");
  EXPECT_EQ(events->count(EventType::Message), 1u);  // the distribution alone publishes nothing
  EXPECT_TRUE(ledger->unsettled().empty());
}

// A companion whose pre-key message carries no identity its account vouches for is refused with one nack,
// which settles it: the service does not offer it again.
TEST_F(ReceiveWire, ACompanionBatchFailingAccountValidationIsNackedOnce) {
  begin();
  auto laptop = peer(user("15550001111", 3), 51);
  deliver(direct(laptop, "C1", "unvouched"));
  ASSERT_TRUE(ledger->wait_settled("C1", 10s));
  const auto answers = ledger->answers("C1");
  ASSERT_EQ(answers.nacks.size(), 1u);
  EXPECT_EQ(answers.nacks[0].attr_text("error"), "493");
  EXPECT_EQ(answers.retries(), 0u);
  EXPECT_TRUE(ledger->unsettled().empty());
  EXPECT_EQ(ledger->redeliver(*conn), 0u);
  auto alice = peer(user("15550001111"), 52);
  deliver(direct(alice, "C2", "from the phone"));
  ASSERT_TRUE(ledger->wait_settled("C2", 10s));
  EXPECT_EQ(events->count(EventType::Message), 1u);
}

TEST_F(ReceiveWire, FailuresEndInANackOrARetryReceiptNeverACrash) {
  begin();
  auto alice = peer(user("15550001111"), 41);
  auto stranger = cs::SignalPeer(user("15550003333"), 42);  // never opened a session
  struct Case {
    std::string name;
    cs::Node stanza;
    bool nack;  // else a retry receipt
    int code = 0;
  };
  std::vector<Case> cases;
  cases.push_back({"garbage ciphertext",
                   cs::message_stanza("F1", user("15550004444"), std::nullopt, kT,
                                      {cs::EncPayload{"msg", cs::Bytes{0x33, 1, 2, 3}}}),
                   false});
  cases.push_back({"group message without its sender key",
                   [&] {
                     (void)stranger.sender_key_distribution(kGroup.text());
                     auto sk = stranger.group_encrypt(kGroup.text(), cs::pad_plaintext(cs::text_payload("x")));
                     return cs::message_stanza("F2", kGroup, stranger.address(), kT, {*sk});
                   }(),
                   false});
  cases.push_back({"undecodable plaintext",
                   cs::message_stanza("F3", alice.address(), std::nullopt, kT,
                                      {pairwise(alice, cs::pad_plaintext(cs::Bytes{0x0a, 0x7f, 0x01}))}),
                   true, 491});
  cases.push_back({"bad padding",
                   cs::message_stanza("F4", alice.address(), std::nullopt, kT,
                                      {pairwise(alice, cs::Bytes{0x0a, 0x01, 0x41, 0x00})}),
                   true, 491});
  cases.push_back({"group message without participant",
                   cs::message_stanza("F5", kGroup, std::nullopt, kT, {cs::EncPayload{"skmsg", cs::Bytes{1, 2}}}), true,
                   487});
  for (const auto& c : cases) deliver(c.stanza);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = *c.stanza.attr_text("id");
    if (c.nack) {
      ASSERT_TRUE(ledger->wait_settled(id, 10s));
      const auto answers = ledger->answers(id);
      ASSERT_EQ(answers.nacks.size(), 1u);
      EXPECT_EQ(answers.nacks[0].attr_text("error"), std::to_string(c.code));
      EXPECT_TRUE(answers.acks.empty());
    } else {
      ASSERT_TRUE(ledger->wait_retry(id, 10s));
      const auto answers = ledger->answers(id);
      EXPECT_FALSE(answers.settled()) << "an undecrypted message is never acknowledged";
    }
  }
  // The client is still well: the next good message goes through.
  deliver(direct(alice, "OK", "still here"));
  ASSERT_TRUE(ledger->wait_settled("OK", 10s));
  EXPECT_EQ(events->count(EventType::Message), 1u);
  EXPECT_EQ(std::get<1>(published(1).at(0)), "OK");
}

// A bot's reply comes as "msmsg", sealed under the secret of the account's prompt: it is opened with the
// buffered secret and published; one that names a prompt without a secret is refused with 495.
class FailureRecorder final : public EventHandler {
 public:
  void handle_event(const std::shared_ptr<const ClientEvent>& event) override {
    if (const auto* e = event->get<EncNodeFailureEvent>()) {
      std::lock_guard lock(mutex);
      reasons.push_back(e->reason);
    }
  }
  std::mutex mutex;
  std::vector<std::uint8_t> reasons;
};

TEST_F(ReceiveWire, BotRepliesOpenWithThePromptsSecret) {
  begin();
  auto failures = std::make_shared<FailureRecorder>();
  auto handle = client->event_bus().subscribe(EventMask::all(), failures);
  (void)handle;
  const cs::Address bot{"867051314767696", "bot", 0};
  const std::string own = "15551230000@s.whatsapp.net";
  const cs::Bytes secret(32, 0x42);
  auto buffer = msg_secret_buffer(*client);
  ASSERT_TRUE(buffer);
  store::MsgSecretEntry entry{std::make_shared<const std::string>(bot.text()),
                              std::make_shared<const std::string>(own),
                              std::make_shared<const std::string>("P1"),
                              store::MessageSecret(std::span<const std::uint8_t, 32>(secret.data(), 32)),
                              0,
                              kT};
  rt->block_on(buffer->buffer_all({std::move(entry)}));
  auto reply = [&](std::string id, std::string target) {
    auto stanza = cs::message_stanza(
        id, bot, std::nullopt, kT,
        {cs::EncPayload{"msmsg", cs::bot_reply_payload(secret, "hello from the bot", id, own, bot.text())}});
    auto children = std::get<cs::Node::Children>(stanza.content);
    children.push_back(cs::Node("meta", {{"target_id", std::move(target)}, {"target_sender_jid", own}}));
    stanza.content = std::move(children);
    return stanza;
  };
  deliver(reply("R1", "P1"));
  ASSERT_TRUE(ledger->wait_settled("R1", 10s));
  const auto got = published(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<1>(got[0]), "R1");
  EXPECT_EQ(std::get<2>(got[0]), "hello from the bot");
  EXPECT_TRUE(ledger->answers("R1").nacks.empty());

  deliver(reply("R2", "P-unknown"));
  ASSERT_TRUE(ledger->wait_settled("R2", 10s));
  const auto answers = ledger->answers("R2");
  ASSERT_EQ(answers.nacks.size(), 1u);
  EXPECT_EQ(answers.nacks[0].attr_text("error"), "495");
  EXPECT_EQ(events->count(EventType::Message), 1u);
  std::lock_guard lock(failures->mutex);
  EXPECT_EQ(failures->reasons, std::vector<std::uint8_t>{9});
}

class RecordingSender final : public receive::PeerMessageSender {
 public:
  zadazi::runtime::Task<std::expected<void, Failure>> send_to_own_device(zadazi::binary::Jid device, std::string,
                                                                         message_schema::Message message) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(device, std::move(message));
    if (sent.size() == 1) done.set_value();
    co_return std::expected<void, Failure>{};
  }
  std::mutex mutex;
  std::vector<std::pair<zadazi::binary::Jid, message_schema::Message>> sent;
  std::promise<void> done;
};

// The account's phone teaches the LIDs of its contacts and asks for app-state keys; a contact doing the
// same is refused. A key request is answered, after the offline backlog, with the keys the store holds
// and orphans for the others.
TEST_F(ReceiveWire, ControlMessagesFromTheAccountsPhone) {
  device_registry = true;
  begin();
  auto sender = std::make_shared<RecordingSender>();
  receive::set_control_slots(*path, receive::ControlSlots{sender, nullptr});
  auto phone = peer(user("15551230000"), 61);
  auto contact = peer(user("15550001111"), 62);
  auto control = [&](cs::SignalPeer& p, std::string id, const cs::Bytes& payload) {
    auto stanza = cs::message_stanza(std::move(id), p.address(), std::nullopt, kT, {pairwise(p, payload)});
    stanza.set("category", std::string("peer"));
    return stanza;
  };
  const cs::Bytes key_id{0x00, 0x07, 0x01};
  deliver(control(phone, "L1", cs::lid_mapping_payload({{15550007777, 88007}})));
  deliver(control(contact, "L2", cs::lid_mapping_payload({{15550008888, 88008}})));
  deliver(control(phone, "K1", cs::app_state_key_share_payload(key_id, cs::Bytes(32, 7), 5)));
  deliver(control(contact, "Q0", cs::key_request_payload({key_id})));
  deliver(control(phone, "Q1", cs::key_request_payload({key_id, cs::Bytes{0x09, 0x09}})));
  for (const std::string id : {"L1", "L2", "K1", "Q0", "Q1"}) ASSERT_TRUE(ledger->wait_settled(id, 10s)) << id;
  const auto lid_of = [&](std::string pn) {
    return rt->block_on(client->caches().lid_pn()->get_lid_for_pn(pn)).value_or(std::nullopt);
  };
  EXPECT_EQ(lid_of("15550007777"), std::optional<std::string>("88007"));
  EXPECT_EQ(lid_of("15550008888"), std::nullopt);

  ASSERT_TRUE(
      conn->send(cs::Node("ib", {}, cs::Node::Children{cs::Node("offline", {{"count", std::string("0")}})})).ok);
  ASSERT_EQ(sender->done.get_future().wait_for(20s), std::future_status::ready);
  std::lock_guard lock(sender->mutex);
  ASSERT_EQ(sender->sent.size(), 1u);  // the contact's request is not answered
  const auto& [to, answer] = sender->sent[0];
  EXPECT_EQ(to, zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn));
  ASSERT_TRUE(answer.protocol_message && answer.protocol_message->app_state_sync_key_share);
  const auto& keys = answer.protocol_message->app_state_sync_key_share->keys;
  ASSERT_EQ(keys.size(), 2u);
  ASSERT_TRUE(keys[0].key_data && keys[0].key_data->key_data);
  EXPECT_EQ(*keys[0].key_data->key_data, std::string(32, 7));
  EXPECT_FALSE(keys[1].key_data);  // an orphan
}

// History-sync notices are taken only from the primary phone; with the skip switch set the phone is told
// at once with a "hist_sync" receipt.
TEST_F(ReceiveWire, HistorySyncNoticesOnlyFromThePrimaryPhone) {
  begin();
  client->skip_history_sync().store(true);
  auto phone = peer(user("15551230000"), 63);
  auto tablet = peer(user("15551230000", 5), 64);
  auto notice = [&](cs::SignalPeer& p, std::string id) {
    auto stanza =
        cs::message_stanza(std::move(id), p.address(), std::nullopt, kT, {pairwise(p, cs::history_sync_payload(3))});
    stanza.set("category", std::string("peer"));
    return stanza;
  };
  const auto is_hist = [](const cs::LogEntry& e, const std::string& id) {
    return e.kind == cs::LogEntry::Kind::Received && e.node && e.node->tag == "receipt" &&
           e.node->attr_text("type") == std::optional<std::string>("hist_sync") &&
           e.node->attr_text("id") == std::optional<std::string>(id);
  };
  deliver(notice(tablet, "H2"));
  ASSERT_TRUE(ledger->wait_settled("H2", 10s));
  deliver(notice(phone, "H1"));
  ASSERT_TRUE(ledger->wait_settled("H1", 10s));
  EXPECT_TRUE(server->log().wait_for([&](const cs::LogEntry& e) { return is_hist(e, "H1"); }, 10s));
  // The tablet's came first and was refused: no receipt for it by now.
  for (const auto& e : server->log().entries()) EXPECT_FALSE(is_hist(e, "H2"));
}

// A contact moved to its LID while the session is still kept under its phone number: the first decryption
// under the LID finds no session, the phone-number state moves over, and the message is decrypted then.
TEST_F(ReceiveWire, ALidSenderIsDecryptedAfterItsSessionMoves) {
  begin();
  auto alice = peer(user("15550001111"), 65);
  deliver(direct(alice, "M1", "on the phone number"));
  ASSERT_TRUE(ledger->wait_settled("M1", 10s));
  // The mapping becomes known without moving anything.
  auto cache = client->caches().lid_pn();
  rt->block_on([](std::shared_ptr<zadazi::store::LidPnCache> c) -> zadazi::runtime::Task<void> {
    auto guard = co_await c->mapping_lock();
    co_await c->put_mapping(
        zadazi::store::LidPnEntry::make("88001", "15550001111", kT, zadazi::store::LearningSource::Usync), std::nullopt,
        guard);
  }(cache));
  const cs::Address lid{"88001", "lid", 0};
  deliver(cs::message_stanza("M2", lid, std::nullopt, kT, {pairwise(alice, cs::text_payload("on the lid"))}));
  ASSERT_TRUE(ledger->wait_settled("M2", 10s));
  EXPECT_EQ(ledger->answers("M2").retries(), 0u);
  const auto got = published(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<0>(got[1]), "88001@lid");
  EXPECT_EQ(std::get<2>(got[1]), "on the lid");
}

// A reaction sealed under the secret of the message it reacts to is published as the reaction it opens to,
// with the target's key filled in.
TEST_F(ReceiveWire, ASealedReactionIsPublishedOpened) {
  begin();
  auto alice = peer(user("15550001111"), 66);
  const cs::Bytes secret(32, 0x6b);
  deliver(cs::message_stanza("S1", alice.address(), std::nullopt, kT,
                             {pairwise(alice, cs::text_with_secret_payload("react to me", secret))}));
  ASSERT_TRUE(ledger->wait_settled("S1", 10s));
  const std::string alice_text = "15550001111@s.whatsapp.net";
  deliver(cs::message_stanza(
      "R1", alice.address(), std::nullopt, kT + 1,
      {pairwise(alice, cs::sealed_reaction_payload(secret, "👍", alice_text, "S1", alice_text, alice_text))}));
  ASSERT_TRUE(ledger->wait_settled("R1", 10s));
  auto e = events->wait_for(EventType::Message, 10s, 1);
  ASSERT_TRUE(e);
  const auto* m = e->get<MessageEvent>();
  ASSERT_TRUE(m && m->message && m->message->reaction_message);
  EXPECT_EQ(m->message->reaction_message->text, "👍");
  ASSERT_TRUE(m->message->reaction_message->key);
  EXPECT_EQ(m->message->reaction_message->key->id, "S1");
}

// What the service reports about sent messages reaches the application as receipt events: a contact's
// delivery, and a read on the account's phone as the account's own read of the peer's chat. A retry receipt
// is no event: it goes to the retry handling.
TEST_F(ReceiveWire, ReceiptsFromContactsAndFromTheAccountsOwnPhone) {
  begin();
  auto retried = std::make_shared<std::promise<std::vector<std::string>>>();
  client->routing().hooks.retry_receipt.set(
      [retried](std::shared_ptr<Client>, std::shared_ptr<const Receipt> r,
                SharedNode) -> zadazi::runtime::Task<std::expected<void, std::string>> {
        retried->set_value(r->message_ids);
        co_return std::expected<void, std::string>();
      });
  auto retried_ids = retried->get_future();
  const cs::Address contact = user("15550001111", 2);
  ASSERT_TRUE(conn->send(cs::Node("receipt", {{"id", std::string("X1")}, {"from", contact}})).ok);
  ASSERT_TRUE(conn->send(cs::Node("receipt", {{"id", std::string("X2")},
                                              {"from", user("15551230000", 0)},
                                              {"type", std::string("read")},
                                              {"recipient", contact},
                                              {"t", std::to_string(kT)}}))
                  .ok);
  ASSERT_TRUE(
      conn->send(cs::Node("receipt", {{"id", std::string("Z1")}, {"from", contact}, {"type", std::string("retry")}}))
          .ok);
  auto first = events->wait_for(EventType::Receipt, 10s, 0);
  auto second = events->wait_for(EventType::Receipt, 10s, 1);
  ASSERT_TRUE(first && second);
  const auto* delivered = first->get<ReceiptEvent>();
  const auto* read = second->get<ReceiptEvent>();
  ASSERT_TRUE(delivered && delivered->receipt && read && read->receipt);
  EXPECT_EQ(delivered->receipt->receipt_type.kind(), ReceiptType::Kind::Delivered);
  EXPECT_EQ(delivered->receipt->message_ids, std::vector<std::string>{"X1"});
  EXPECT_FALSE(delivered->receipt->is_from_me);
  EXPECT_EQ(read->receipt->receipt_type.kind(), ReceiptType::Kind::ReadSelf);
  EXPECT_TRUE(read->receipt->is_from_me);
  EXPECT_EQ(read->receipt->chat.to_string(), "15550001111@s.whatsapp.net");
  EXPECT_EQ(read->receipt->timestamp, std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::seconds(kT)));
  // The retry receipt went to its handling, and came out as no event.
  ASSERT_EQ(retried_ids.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(retried_ids.get(), std::vector<std::string>{"Z1"});
  EXPECT_EQ(events->count(EventType::Receipt), 2u);
}

// A message that stays undecryptable is asked for again; from the second time on the receipt carries a key
// bundle whose one-time pre-key is already in the store, so the sender can start a session with it.
TEST_F(ReceiveWire, TheSecondRetryReceiptCarriesAStoredPreKey) {
  begin();
  auto stranger = cs::SignalPeer(user("15550003333"), 62);
  (void)stranger.sender_key_distribution(kGroup.text());
  auto sk = stranger.group_encrypt(kGroup.text(), cs::pad_plaintext(cs::text_payload("x")));
  ASSERT_TRUE(sk.has_value());
  deliver(cs::message_stanza("K2", kGroup, stranger.address(), kT, {*sk}));
  ASSERT_TRUE(ledger->wait_retry("K2", 10s));
  ASSERT_EQ(ledger->redeliver(*conn), 1u);
  ASSERT_TRUE(ledger->wait_retries("K2", 2, 10s));
  const std::optional<cs::Node> second = ledger->answers("K2").receipts.back();
  ASSERT_TRUE(second);
  const cs::Node* first_keys = ledger->answers("K2").receipts.front().child("keys");
  EXPECT_EQ(first_keys, nullptr);
  EXPECT_EQ(second->child("retry")->attr_text("count"), "2");
  const cs::Node* keys = second->child("keys");
  ASSERT_NE(keys, nullptr);
  const auto* identity = keys->child("identity")->bytes();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->size(), 32u);
  const cs::Node* key = keys->child("key");
  ASSERT_TRUE(key && key->child("id") && key->child("value"));
  const auto& id_bytes = *key->child("id")->bytes();
  ASSERT_EQ(id_bytes.size(), 3u);
  const std::uint32_t id = (std::uint32_t{id_bytes[0]} << 16) | (std::uint32_t{id_bytes[1]} << 8) | id_bytes[2];
  auto stored = rt->block_on(disk->store->load_prekey(id));
  ASSERT_TRUE(stored.has_value() && stored->has_value() && (*stored)->has_value()) << "pre-key " << id;
  ASSERT_NE(keys->child("skey"), nullptr);
  EXPECT_EQ(keys->child("skey")->child("signature")->bytes()->size(), 64u);
}

// The last byte of a pre-key message's inner message (protobuf field 4, after the version byte): its MAC.
void spoil_inner_mac(cs::Bytes& pkmsg) {
  auto varint = [&](std::size_t& at) {
    std::uint64_t v = 0;
    for (int shift = 0; at < pkmsg.size(); shift += 7) {
      const std::uint8_t b = pkmsg[at++];
      v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  std::size_t at = 1;
  while (at < pkmsg.size()) {
    const auto key = varint(at);
    if ((key & 7) == 0) {
      (void)varint(at);
    } else if ((key & 7) == 2) {
      const auto len = static_cast<std::size_t>(varint(at));
      if ((key >> 3) == 4 && len > 0) {
        pkmsg[at + len - 1] ^= 0x01;
        return;
      }
      at += len;
    } else {
      break;
    }
  }
  ADD_FAILURE() << "no inner message in the pre-key message";
}

// A retry receipt goes to the very device that sent the message and says why it failed; the reason of a
// message its sender marked "hide" reaches the sender as meta mode 4 when both account properties say so.
TEST_F(ReceiveWire, ARetryReceiptGoesToTheDeviceWithItsReason) {
  begin();
  auto bob = peer(user("15550002222"), 72);
  deliver(direct(bob, "R0", "first"));
  ASSERT_TRUE(ledger->wait_settled("R0", 10s));
  rt->block_on(client->caches().ab_props()->set_values({{30084, "1"}, {31113, "true"}}));

  // The session stands, but the inner message's authentication code is spoiled.
  auto spoiled = [&](const std::string& id, bool hide) {
    auto enc = pairwise(bob, cs::text_payload("spoiled"));
    spoil_inner_mac(enc.bytes);
    auto stanza = cs::message_stanza(id, bob.address(), std::nullopt, kT, {enc});
    if (hide) std::get<cs::Node::Children>(stanza.content).front().set("decrypt-fail", "hide");
    return stanza;
  };
  deliver(spoiled("R1", false));
  deliver(spoiled("R2", true));
  for (const char* id : {"R1", "R2"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(ledger->wait_retry(id, 10s));
    const cs::Node receipt = ledger->answers(id).receipts.front();
    SCOPED_TRACE(cs::to_xml(receipt));
    ASSERT_GE(receipt.attrs.size(), 3u);
    EXPECT_EQ(receipt.attrs[0].first, "to");
    EXPECT_EQ(receipt.attr_text("to"), "15550002222@s.whatsapp.net");
    EXPECT_EQ(receipt.attrs[1].first, "id");
    EXPECT_EQ(receipt.attrs[2].first, "type");
    EXPECT_FALSE(receipt.attr("participant"));
    EXPECT_FALSE(receipt.attr("recipient"));  // not a message of the account's own
    const cs::Node* retry = receipt.child("retry");
    ASSERT_TRUE(retry);
    std::vector<std::string> names;
    for (const auto& [name, value] : retry->attrs) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"v", "id", "t", "count", "error"}));
    EXPECT_EQ(retry->attr_text("error"), "7");  // bad MAC
    EXPECT_EQ(retry->attr_text("count"), "1");
    const cs::Node* meta = receipt.child("meta");
    if (std::string(id) == "R2") {
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->attr_text("mode"), "4");
    } else {
      EXPECT_FALSE(meta);
    }
  }

  // With either property off, a hidden failure carries no meta.
  rt->block_on(client->caches().ab_props()->set_values({{31113, "0"}}));
  deliver(spoiled("R3", true));
  ASSERT_TRUE(ledger->wait_retry("R3", 10s));
  EXPECT_FALSE(ledger->answers("R3").receipts.front().child("meta"));
}

// A message's attempts are counted under the LID form of its sender: the same message redelivered under the
// sender's other address goes on with the next count.
TEST_F(ReceiveWire, AttemptsCountOnWhenTheSenderComesUnderItsLid) {
  begin();
  auto stranger = cs::SignalPeer(user("15550003333"), 63);
  (void)stranger.sender_key_distribution(kGroup.text());
  auto sk = stranger.group_encrypt(kGroup.text(), cs::pad_plaintext(cs::text_payload("x")));
  ASSERT_TRUE(sk.has_value());
  {
    auto cache = client->caches().lid_pn();
    rt->block_on([](std::shared_ptr<zadazi::store::LidPnCache> c) -> zadazi::runtime::Task<void> {
      auto guard = co_await c->mapping_lock();
      co_await c->put_mapping(
          zadazi::store::LidPnEntry::make("77700003333", "15550003333", 1, zadazi::store::LearningSource::Other),
          std::nullopt, guard);
    }(cache));
  }
  deliver(cs::message_stanza("L1", kGroup, stranger.address(), kT, {*sk}));
  ASSERT_TRUE(ledger->wait_retry("L1", 10s));
  deliver(cs::message_stanza("L1", kGroup, cs::Address{"77700003333", "lid", 0}, kT, {*sk}));
  ASSERT_TRUE(ledger->wait_retries("L1", 2, 10s));
  const auto receipts = ledger->answers("L1").receipts;
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0].child("retry")->attr_text("count"), "1");
  EXPECT_EQ(receipts[1].child("retry")->attr_text("count"), "2");
  EXPECT_TRUE(receipts[1].child("keys"));
}

// The policy may drop a receipt; the attempt still counts, so the next one goes out as the second.
TEST_F(ReceiveWire, ADroppedRetryReceiptStillCountsItsAttempt) {
  begin();
  std::vector<std::string> asked;
  receive::set_decrypt_failure_admission(*path, [&asked](const zadazi::binary::Jid& chat, const zadazi::binary::Jid& sender, std::uint8_t count) {
    asked.push_back(chat.to_string() + " " + sender.to_string() + " " + std::to_string(count));
    return true;
  });
  auto stranger = cs::SignalPeer(user("15550003333"), 64);
  (void)stranger.sender_key_distribution(kGroup.text());
  auto sk = stranger.group_encrypt(kGroup.text(), cs::pad_plaintext(cs::text_payload("x")));
  ASSERT_TRUE(sk.has_value());
  deliver(cs::message_stanza("D1", kGroup, stranger.address(), kT, {*sk}));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (receive::retry_receipts_dropped(*path) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(receive::retry_receipts_dropped(*path), 1u);
  EXPECT_EQ(ledger->answers("D1").retries(), 0u);
  EXPECT_EQ(asked, std::vector<std::string>{kGroup.text() + " 15550003333@s.whatsapp.net 1"});

  receive::set_decrypt_failure_admission(*path, nullptr);
  ASSERT_EQ(ledger->redeliver(*conn), 1u);
  ASSERT_TRUE(ledger->wait_retry("D1", 10s));
  EXPECT_EQ(ledger->answers("D1").receipts.front().child("retry")->attr_text("count"), "2");
}

}  // namespace
}  // namespace orvalis::client::testing
