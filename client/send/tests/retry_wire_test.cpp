// Retry receipts against the stand-in: a linked client over a real store file sends a message that the
// peer device could not decrypt; the peer answers with a retry receipt (with or without its keys) and reads
// the resent copy with its own Signal state. Also what is not answered: counts past the cap, unknown
// messages, a chat past its resend budget, a group retry from a device outside the group.
#include <gtest/gtest.h>
#include <orvalis/client/client_caches.h>
#include <orvalis/client/devices_link.h>
#include <orvalis/client/resend_rate_limiter.h>
#include <orvalis/client/routing_state.h>
#include <velmora_test/chat_server/usync_directory.h>

#include <thread>

#include "link_rig.h"
#include "message_schema/message.schema.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/message/address_locks.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/receive/receipt.h"
#include "orvalis/send/retry_handling.h"
#include "orvalis/send/send_entry.h"
#include "velmora_test/chat_server/group_service.h"
#include "velmora_test/chat_server/signal_peer.h"
#include "zadazi/libsignal/protocol/address.h"

namespace orvalis::send::retry_test {
namespace {

namespace cs = velmora_test::chat_server;
using namespace std::chrono_literals;
using message_schema::Message;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

const std::string kContact = "15550100001";
const cs::Address kSender{"15551230000", "s.whatsapp.net", 7};

std::shared_ptr<Message> text(std::string t) {
  auto m = std::make_shared<Message>();
  m->text = std::move(t);
  return m;
}

cs::Bytes big_endian(std::uint32_t value, std::size_t n) {
  cs::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

cs::Bytes bytes_of(const cs::Key32& key) { return cs::Bytes(key.begin(), key.end()); }

// The <keys> a device that lost its state puts into its receipt: identity, one-time and signed pre-key.
cs::Node keys_of(const cs::DeviceBundle& b) {
  cs::Node::Children keys;
  keys.emplace_back("type", std::vector<std::pair<std::string, cs::Value>>{}, cs::Bytes{5});
  keys.emplace_back("identity", std::vector<std::pair<std::string, cs::Value>>{}, bytes_of(b.identity));
  cs::Node::Children key{cs::Node("id", {}, big_endian(b.one_time->first, 3)),
                         cs::Node("value", {}, bytes_of(b.one_time->second))};
  keys.emplace_back("key", std::vector<std::pair<std::string, cs::Value>>{}, std::move(key));
  cs::Node::Children skey{cs::Node("id", {}, big_endian(b.signed_id, 3)), cs::Node("value", {}, bytes_of(b.signed_key)),
                          cs::Node("signature", {}, b.signature)};
  keys.emplace_back("skey", std::vector<std::pair<std::string, cs::Value>>{}, std::move(skey));
  return cs::Node("keys", {}, std::move(keys));
}

struct RetryWire : client::LinkRig {
  std::shared_ptr<cs::UsyncDirectory> directory = std::make_shared<cs::UsyncDirectory>();
  std::shared_ptr<cs::LoginService> login = cs::LoginService::create();
  std::shared_ptr<RetryHandling> handling;
  std::unique_ptr<cs::SignalPeer> peer;

  void online() {
    service = cs::LinkService::create({});
    cs::Options o;
    o.on_established = service->on_established();
    o.login_service = login;
    auto s = cs::ChatServer::start(std::move(o));
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    service->install(*server);
    prekeys->install(*server);
    directory->install(*server);
    open_client();
    receive::install_receipt_handling(*client);
    client->routing().hooks.retry_receipt.clear();
    install_send_path(*client);
    ASSERT_TRUE(client->routing().hooks.retry_receipt.get());  // the send path answers retry receipts
    handling = install_retry_handling(*client);                // the same, with its state at hand
    auto qr = events->wait_for(client::EventType::QrCode, 10s);
    ASSERT_TRUE(qr);
    ASSERT_TRUE(service->scan(*connection(0), qr->get<client::QrCodeEvent>()->code).has_value());
    ASSERT_TRUE(events->wait_for(client::EventType::Connected, 10s));
    ASSERT_TRUE(prekeys->wait_uploads(1, 20s));
    ASSERT_TRUE(connection(1)->send(cs::Node("ib", {}, cs::Node::Children{cs::Node("offline", {{"count", "0"}})})).ok);
  }
  // The contact's phone, with real Signal state; the service hands out its public bundle.
  void add_peer(std::uint64_t seed = 41) {
    peer = std::make_unique<cs::SignalPeer>(cs::Address{kContact, "s.whatsapp.net", 0}, seed);
    const auto b = peer->public_bundle();
    prekeys->add_public_primary(kContact, b.registration_id, b.identity, b.signed_id, b.signed_key, b.signature,
                                b.one_time);
    directory->set(kContact, cs::UsyncAccount{{cs::UsyncDevice{0, std::nullopt, false}}, std::nullopt, std::nullopt});
  }
  std::string send_text(const std::string& t, Jid to = Jid(kContact, JidServer::Pn)) {
    auto sent = get(send_message(*client, OutgoingMessage(std::move(to), text(t))));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message());
    return sent ? sent->message_id : std::string();
  }
  std::optional<cs::Node> on_wire(const std::string& id, std::chrono::milliseconds limit = 10s) {
    return connection(1)->expect(cs::match("message", {{"id", id}}), limit);
  }
  // The receipt of a device that could not decrypt `id`.
  cs::Node retry_receipt(const cs::Address& from, const std::string& id, std::string count,
                         std::optional<std::uint32_t> registration, std::optional<cs::Node> keys = std::nullopt,
                         std::optional<cs::Address> participant = std::nullopt) {
    std::vector<std::pair<std::string, cs::Value>> attrs{{"from", from}, {"id", id}, {"type", "retry"}, {"t", "1700000000"}};
    if (participant) attrs.emplace_back("participant", *participant);
    cs::Node::Children children{cs::Node("retry", {{"count", std::move(count)}, {"id", id}, {"t", "1700000000"}, {"v", "1"}})};
    if (registration) children.emplace_back("registration", std::vector<std::pair<std::string, cs::Value>>{},
                                            big_endian(*registration, 4));
    if (keys) children.push_back(std::move(*keys));
    return cs::Node("receipt", std::move(attrs), std::move(children));
  }
  // Sends the receipt and waits until its handling has ended.
  void deliver(const cs::Node& receipt) {
    const auto before = handling->handled.load();
    ASSERT_TRUE(connection(1)->send(receipt).ok);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (handling->handled.load() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(handling->handled.load(), before) << "the retry receipt was never handled";
  }
  // The resent stanza read by `reader` as the device it was meant for.
  static std::string read_resend(cs::SignalPeer& reader, const cs::Node& stanza, const std::string& count) {
    const auto* enc = stanza.child("enc");
    EXPECT_TRUE(enc);
    if (!enc || !enc->bytes()) return "<no enc>";
    EXPECT_EQ(enc->attr_text("count"), count);
    EXPECT_EQ(enc->attr_text("v"), "2");
    auto plain = reader.decrypt(kSender, cs::EncPayload{enc->attr_text("type").value_or(""), *enc->bytes()});
    if (!plain) return "<" + plain.error() + ">";
    auto payload = *plain;
    if (payload.empty() || payload.back() == 0 || payload.back() > 16 || payload.back() > payload.size())
      return "<bad padding>";
    payload.resize(payload.size() - payload.back());
    return payload == cs::text_payload("hello, peer") ? "hello, peer" : "<other payload>";
  }
};

TEST_F(RetryWire, APeerThatCouldNotDecryptReadsTheResentMessage) {
  online();
  add_peer();
  const auto id = send_text("hello, peer");
  ASSERT_TRUE(on_wire(id));  // the peer could not read this copy

  deliver(retry_receipt(peer->address(), id, "1", peer->public_bundle().registration_id));
  auto resent = on_wire(id);
  ASSERT_TRUE(resent);
  SCOPED_TRACE(cs::to_xml(*resent));
  EXPECT_EQ(resent->attr_text("to"), kContact + "@s.whatsapp.net");
  EXPECT_EQ(resent->attr_text("type"), "text");
  EXPECT_FALSE(resent->child("participants"));  // one device, never a fan-out
  EXPECT_EQ(resent->child("enc")->attr_text("type"), "pkmsg");
  EXPECT_TRUE(resent->child("device-identity"));
  EXPECT_EQ(read_resend(*peer, *resent, "1"), "hello, peer");
  EXPECT_EQ(handling->resends.load(), 1u);
  EXPECT_EQ(handling->in_flight(), 0u);
}

TEST_F(RetryWire, AReinstalledPeerSendsItsKeysAndReadsTheResendUnderThem) {
  online();
  add_peer();
  const auto id = send_text("hello, peer");
  ASSERT_TRUE(on_wire(id));

  // The phone lost its state: new identity, registration and pre-keys, all in the receipt.
  cs::SignalPeer reinstalled(cs::Address{kContact, "s.whatsapp.net", 0}, 977);
  const auto fresh = reinstalled.public_bundle();
  deliver(retry_receipt(reinstalled.address(), id, "2", fresh.registration_id, keys_of(fresh)));
  auto resent = on_wire(id);
  ASSERT_TRUE(resent);
  SCOPED_TRACE(cs::to_xml(*resent));
  EXPECT_EQ(resent->child("enc")->attr_text("type"), "pkmsg");
  EXPECT_EQ(read_resend(reinstalled, *resent, "2"), "hello, peer");
  // The old state cannot read it: the session was built from the receipt's keys.
  EXPECT_NE(read_resend(*peer, *resent, "2"), "hello, peer");

  // The new session is on the store file.
  const auto address = message::signal_address_of(Jid(kContact, JidServer::Pn));
  auto stored = get(disk->store->get_session(address.text()));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
}

TEST_F(RetryWire, KeysThatDoNotHoldTogetherSendNothingAndKeepTheSession) {
  online();
  add_peer();
  const auto id = send_text("hello, peer");
  ASSERT_TRUE(on_wire(id));
  cs::SignalPeer reinstalled(cs::Address{kContact, "s.whatsapp.net", 0}, 978);
  auto fresh = reinstalled.public_bundle();
  fresh.signature[0] ^= 0x01;  // the signed pre-key no longer verifies under the identity
  deliver(retry_receipt(reinstalled.address(), id, "2", fresh.registration_id, keys_of(fresh)));
  EXPECT_FALSE(on_wire(id, 0ms));
  EXPECT_EQ(handling->resends.load(), 0u);

  // The old session stands: a retry without keys is still answered under it.
  deliver(retry_receipt(peer->address(), id, "1", peer->public_bundle().registration_id));
  auto resent = on_wire(id);
  ASSERT_TRUE(resent);
  EXPECT_EQ(read_resend(*peer, *resent, "1"), "hello, peer");
}

TEST_F(RetryWire, WhatIsNotAnsweredSendsNothing) {
  online();
  add_peer();
  const auto id = send_text("hello, peer");
  ASSERT_TRUE(on_wire(id));
  const auto registration = peer->public_bundle().registration_id;

  struct Case {
    const char* name;
    std::string id;
    std::string count;
  };
  const Case cases[] = {
      {"fifth attempt", id, "5"},
      {"count far past the cap", id, "+9"},
      {"count zero", id, "0"},
      {"unknown message", "3EB0000000000000UNKNOWN", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(retry_receipt(peer->address(), c.id, c.count, registration));
    EXPECT_FALSE(on_wire(c.id, 0ms));
  }
  EXPECT_EQ(handling->resends.load(), 0u);
  EXPECT_EQ(handling->in_flight(), 0u);

  // An unreadable count counts as the first attempt.
  deliver(retry_receipt(peer->address(), id, "x", registration));
  auto resent = on_wire(id);
  ASSERT_TRUE(resent);
  EXPECT_EQ(read_resend(*peer, *resent, "1"), "hello, peer");
}

TEST_F(RetryWire, AMessageTakenFromTheStoreIsKeptForTheNextRetry) {
  online();
  add_peer();
  const auto id = send_text("hello, peer");
  ASSERT_TRUE(on_wire(id));
  // Memory holds sent messages for ten minutes; the stored copy serves after that.
  rt->skip(11min);
  const auto registration = peer->public_bundle().registration_id;
  for (const char* count : {"1", "2", "3", "4"}) {
    SCOPED_TRACE(count);
    deliver(retry_receipt(peer->address(), id, count, registration));
    auto resent = on_wire(id);
    ASSERT_TRUE(resent);
    EXPECT_EQ(read_resend(*peer, *resent, count), "hello, peer");
    rt->skip(11min);
  }
  EXPECT_EQ(handling->resends.load(), 4u);
}

TEST_F(RetryWire, TheResendBudgetOfAChatRunsOutAfterTwenty) {
  online();
  add_peer();
  const auto id = send_text("hello, peer");
  ASSERT_TRUE(on_wire(id));
  const auto registration = peer->public_bundle().registration_id;
  for (std::uint32_t i = 0; i < client::ResendRateLimiter::kBurst; ++i) {
    deliver(retry_receipt(peer->address(), id, "1", registration));
    ASSERT_TRUE(on_wire(id)) << "resend " << i + 1;
  }
  deliver(retry_receipt(peer->address(), id, "1", registration));
  EXPECT_FALSE(on_wire(id, 0ms));
  EXPECT_EQ(client::resend_rate_limiter(*client).throttled(), 1u);

  // Ten a minute come back: one token after six seconds.
  rt->skip(6s);
  deliver(retry_receipt(peer->address(), id, "1", registration));
  auto resent = on_wire(id);
  ASSERT_TRUE(resent);
  EXPECT_EQ(read_resend(*peer, *resent, "1"), "hello, peer");
}

// A group of the account and one contact.
struct GroupRetryWire : RetryWire {
  static constexpr const char* kGroup = "120363000222";
  std::shared_ptr<cs::GroupService> groups = std::make_shared<cs::GroupService>();

  void group_online() {
    online();
    add_peer();
    groups->install(*server);
    cs::GroupRecord group{kGroup, false, {cs::GroupMember{"15551230000", "s.whatsapp.net", std::nullopt}}};
    group.members.push_back(cs::GroupMember{kContact, "s.whatsapp.net", std::nullopt});
    groups->set(std::move(group));
  }
  std::string group_text() const { return std::string(kGroup) + "@g.us"; }
  std::vector<std::string> holders() {
    auto rows = get(disk->store->get_sender_key_devices(group_text()));
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows)
        if (r.has_key) out.emplace_back(*r.device);
    return out;
  }
  bool own_sender_key_stored() {
    const auto name = zadazi::libsignal::core::SenderKeyName::from_group_and_jid(
        Jid(kGroup, JidServer::Group), Jid("15551230000", JidServer::Pn, 0, 7));
    auto row = get(disk->store->get_sender_key(name.text()));
    EXPECT_TRUE(row);
    return row && *row;
  }
};

TEST_F(GroupRetryWire, AMembersRetryIsResentPairwiseAndTheNextSendGivesItTheKey) {
  group_online();
  const auto id = send_text("hello, peer", Jid(kGroup, JidServer::Group));
  ASSERT_TRUE(on_wire(id));
  ASSERT_EQ(holders(), std::vector<std::string>{kContact + "@s.whatsapp.net"});

  deliver(retry_receipt(cs::Address{kGroup, "g.us", 0}, id, "1", peer->public_bundle().registration_id, std::nullopt,
                        peer->address()));
  auto resent = on_wire(id);
  ASSERT_TRUE(resent);
  SCOPED_TRACE(cs::to_xml(*resent));
  EXPECT_EQ(resent->attr_text("to"), group_text());
  EXPECT_EQ(resent->attr_text("participant"), kContact + "@s.whatsapp.net");
  EXPECT_EQ(resent->attr_text("addressing_mode"), "pn");
  EXPECT_EQ(read_resend(*peer, *resent, "1"), "hello, peer");
  // The device is marked for a fresh distribution with the next group send.
  EXPECT_TRUE(holders().empty());
}

// By phone number or by LID: a device outside the group is never sent the group's message.
TEST_F(GroupRetryWire, ADeviceOutsideTheGroupGetsNothingAndTheKeyIsRotated) {
  group_online();
  const auto id = send_text("hello, peer", Jid(kGroup, JidServer::Group));
  ASSERT_TRUE(on_wire(id));
  const cs::Address outsiders[] = {{"15550109999", "s.whatsapp.net", 0}, {"88000111222333", "lid", 0}};
  std::uint64_t rotations = 0;
  for (const auto& address : outsiders) {
    SCOPED_TRACE(address.text());
    if (rotations > 0) {  // a member's send makes the next key
      ASSERT_TRUE(on_wire(send_text("again", Jid(kGroup, JidServer::Group))));
    }
    ASSERT_TRUE(own_sender_key_stored());
    cs::SignalPeer outsider(address, 55 + rotations);
    const auto b = outsider.public_bundle();
    deliver(retry_receipt(cs::Address{kGroup, "g.us", 0}, id, "1", b.registration_id, keys_of(b), address));
    EXPECT_FALSE(on_wire(id, 0ms));
    EXPECT_EQ(handling->resends.load(), 0u);
    EXPECT_EQ(handling->rotations.load(), ++rotations);
    EXPECT_FALSE(own_sender_key_stored());  // the next send starts a new key for every member
    EXPECT_TRUE(holders().empty());
  }
}

TEST_F(GroupRetryWire, AnAdmissionPolicyDropsGroupRetriesFromOthers) {
  group_online();
  const auto id = send_text("hello, peer", Jid(kGroup, JidServer::Group));
  ASSERT_TRUE(on_wire(id));
  std::vector<std::string> asked;
  handling->set_admission([&asked](const Jid& chat, const Jid& requester, std::uint8_t count) {
    asked.push_back(chat.to_string() + " " + requester.to_string() + " " + std::to_string(count));
    return true;
  });
  deliver(retry_receipt(cs::Address{kGroup, "g.us", 0}, id, "2", peer->public_bundle().registration_id, std::nullopt,
                        peer->address()));
  EXPECT_FALSE(on_wire(id, 0ms));
  EXPECT_EQ(asked, std::vector<std::string>{group_text() + " " + kContact + "@s.whatsapp.net 2"});
  // A direct chat is never asked about.
  handling->set_admission([](const Jid&, const Jid&, std::uint8_t) { return true; });
  const auto direct = send_text("hello, peer");
  ASSERT_TRUE(on_wire(direct));
  deliver(retry_receipt(peer->address(), direct, "1", peer->public_bundle().registration_id));
  auto resent = on_wire(direct);
  ASSERT_TRUE(resent);
  EXPECT_EQ(read_resend(*peer, *resent, "1"), "hello, peer");
}

}  // namespace
}  // namespace orvalis::send::retry_test
