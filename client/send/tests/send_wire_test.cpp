// The send entry against the stand-in: a linked client over a real store file sends channel and direct
// messages; what the service receives is read with the stand-in's own decoder, and what the client hands
// back is the classified error or the outcome.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <orvalis/client/client_caches.h>
#include <orvalis/client/devices_link.h>
#include <orvalis/client/e2e_sessions.h>
#include <orvalis/client/routing_state.h>
#include <velmora_test/chat_server/usync_directory.h>

#include <mutex>

#include "internal/client_send_context.h"
#include "link_rig.h"
#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "orvalis/client/app_state_link.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/phash_repair.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/persistence/signal_adapter.h"
#include "orvalis/send/actions.h"
#include "orvalis/send/group_repair.h"
#include "orvalis/send/own_device_send.h"
#include "orvalis/send/phash_mismatch.h"
#include "orvalis/send/protocol_receipt.h"
#include "orvalis/send/send_entry.h"
#include "orvalis/send/send_primitives.h"
#include "orvalis/send/tc_tokens.h"
#include "velmora_test/chat_server/fanout_reader.h"
#include "velmora_test/chat_server/group_service.h"
#include "velmora_test/chat_server/signal_peer.h"
#include "zadazi/store/ab_props.h"
#include "zadazi/store/lid_pn_cache.h"

namespace orvalis::send::wire_test {
namespace {

namespace cs = velmora_test::chat_server;
using namespace std::chrono_literals;
using client::Client;
using client::MessageOpError;
using message_schema::Message;
using zadazi::base::DynError;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::runtime::Task;

const std::string kContact = "15550100001";

std::shared_ptr<Message> text(std::string t) {
  auto m = std::make_shared<Message>();
  m->text = std::move(t);
  return m;
}

// Stands in for the core's encryption: one <to> per device carrying the plaintext as is, so that the
// layout the send path gives the stanza can be read on the wire.
struct RecordingFanout {
  std::mutex mutex;
  std::vector<DirectFanoutInput> inputs;
  std::string phash = "2:abcdefgh";

  SendPath path() {
    return SendPath{[this](Client&, DirectFanoutInput in) -> Task<std::expected<DirectFanoutOutput, DynError>> {
      std::vector<Node> tos;
      for (const auto& d : in.devices) {
        std::vector<Node> enc;
        enc.push_back(zadazi::binary::NodeBuilder("enc")
                          .attr_str_core("v", "2")
                          .attr_str_core("type", "msg")
                          .bytes_content(in.plaintext ? in.plaintext->to_vector() : std::vector<std::uint8_t>{})
                          .build());
        tos.push_back(zadazi::binary::NodeBuilder("to").attr_jid_core("jid", d).children(std::move(enc)).build());
      }
      std::vector<Node> children;
      children.push_back(zadazi::binary::NodeBuilder("participants").children(std::move(tos)).build());
      for (auto& n : in.extra_children) children.push_back(std::move(n));
      DirectFanoutOutput out;
      out.stanza = zadazi::binary::NodeBuilder("message")
                       .attr_jid_core("to", in.routing_jid)
                       .attr_str_core("id", in.message_id)
                       .attr_str_core("type", "text")
                       .children(std::move(children))
                       .build();
      out.phash = phash;
      std::lock_guard lock(mutex);
      inputs.push_back(std::move(in));
      co_return out;
    }};
  }
};

struct SendWire : client::LinkRig {
  std::shared_ptr<cs::UsyncDirectory> directory = std::make_shared<cs::UsyncDirectory>();
  RecordingFanout fanout;

  std::shared_ptr<cs::LoginService> login = cs::LoginService::create();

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
    auto qr = events->wait_for(client::EventType::QrCode, 10s);
    ASSERT_TRUE(qr);
    ASSERT_TRUE(service->scan(*connection(0), qr->get<client::QrCodeEvent>()->code).has_value());
    ASSERT_TRUE(events->wait_for(client::EventType::Connected, 10s));
    ASSERT_TRUE(prekeys->wait_uploads(1, 20s));
    ASSERT_TRUE(connection(1)->send(cs::Node("ib", {}, cs::Node::Children{cs::Node("offline", {{"count", "0"}})})).ok);
  }
  void add_contact(const std::string& user) {
    prekeys->add_account(user, {});
    directory->set(user, cs::UsyncAccount{{cs::UsyncDevice{0, std::nullopt, false}}, std::nullopt, std::nullopt});
  }
  void map_lid(const std::string& pn, const std::string& lid) {
    using zadazi::store::LidPnCache;
    (void)get([](std::shared_ptr<LidPnCache> cache, std::string p, std::string l) -> Task<bool> {
      auto guard = co_await cache->mapping_lock();
      co_await cache->put_mapping(zadazi::store::LidPnEntry::make(l, p, 1, zadazi::store::LearningSource::Other),
                                  std::nullopt, guard);
      co_return true;
    }(client->caches().lid_pn(), pn, lid));
  }
  std::optional<store::TcTokenEntry> token_row(const std::string& key) {
    auto row = get(disk->store->get_tc_token(key));
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  // The service answers every privacy-token request with an empty token list; each request's first time
  // is kept.
  std::shared_ptr<std::vector<std::string>> token_times = std::make_shared<std::vector<std::string>>();
  void answer_token_requests() {
    server->add_handler(cs::match_iq("set", "privacy"), [times = token_times](cs::Exchange& x, const cs::Node& q) {
      const auto* tokens = q.child("tokens");
      if (tokens && tokens->children() && !tokens->children()->empty())
        times->push_back(tokens->children()->front().attr_text("t").value_or(""));
      x.send(cs::iq_result(q, cs::Node::Children{cs::Node("tokens")}));
      return cs::Handled::Consumed;
    });
  }
  std::int64_t now() const { return client->wall_clock_ms() / 1000; }
  SendResult send(OutgoingMessage m) { return get(send_message(*client, std::move(m), nullptr, fanout.path())); }
  std::optional<cs::Node> on_wire(std::string id) {
    return connection(1)->expect(cs::match("message", {{"id", id}}), 5s);
  }
};

TEST_F(SendWire, AChannelMessageGoesOutAsPlaintext) {
  online();
  OutgoingMessage m(Jid("120363999000", JidServer::Newsletter), text("to the channel"));
  m.message_id = "3EB0CHANNEL0001";
  m.extra_children.emplace_back("custom");
  auto sent = send(std::move(m));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_FALSE(sent->outcome);
  auto stanza = on_wire("3EB0CHANNEL0001");
  ASSERT_TRUE(stanza);
  ASSERT_GE(stanza->attrs.size(), 3u);
  EXPECT_EQ(stanza->attrs[0].first, "to");
  EXPECT_EQ(stanza->attr_text("to"), "120363999000@newsletter");
  EXPECT_EQ(stanza->attrs[1].first, "type");
  EXPECT_EQ(stanza->attr_text("type"), "text");
  EXPECT_EQ(stanza->attrs[2].first, "id");
  ASSERT_TRUE(stanza->children());
  const auto& kids = *stanza->children();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].tag, "plaintext");
  ASSERT_TRUE(kids[0].bytes());
  EXPECT_EQ(*kids[0].bytes(), cs::text_payload("to the channel"));  // no padding, no encryption
  EXPECT_EQ(kids[1].tag, "custom");
  EXPECT_FALSE(stanza->child("participants"));
}

TEST_F(SendWire, ADirectMessageGoesToTheContactsDevicesWithItsExpectation) {
  online();
  add_contact(kContact);
  OutgoingMessage m(Jid(kContact, JidServer::Pn), text("hello"));
  std::optional<Jid> sender;
  auto sent = get(send_message(*client, std::move(m), &sender, fanout.path()));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(sent->outcome);
  EXPECT_EQ(sent->message_id.substr(0, 4), "3EB0");
  EXPECT_EQ(sent->outcome->message_id, sent->message_id);
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->to_string(), "15551230000:7@s.whatsapp.net");

  ASSERT_EQ(fanout.inputs.size(), 1u);
  const auto& in = fanout.inputs[0];
  EXPECT_EQ(in.routing_jid.to_string(), kContact + "@s.whatsapp.net");
  std::vector<std::string> devices;
  for (const auto& d : in.devices) devices.push_back(d.to_string());
  EXPECT_NE(std::find(devices.begin(), devices.end(), kContact + "@s.whatsapp.net"), devices.end());
  // Sessions were opened before the encryption.
  for (const auto& d : in.devices) {
    auto has = get(client::has_session(*client, d));
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has) << d.to_string();
  }
  ASSERT_TRUE(in.plaintext);
  EXPECT_EQ(in.plaintext->to_vector(), cs::text_payload("hello"));

  auto stanza = on_wire(sent->message_id);
  ASSERT_TRUE(stanza);
  EXPECT_EQ(stanza->attr_text("to"), kContact + "@s.whatsapp.net");
  ASSERT_TRUE(stanza->child("participants"));
  // The server's acknowledgement is expected under the message id, with the hash the send computed.
  auto entry = client->routing().waiters->take(sent->message_id);
  ASSERT_TRUE(entry);
  auto* check = std::get_if<client::PhashCheck>(&entry->waiter);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->expected_hash, fanout.phash);
}

TEST_F(SendWire, ATextReachesTheContactsDeviceEncrypted) {
  online();
  // The contact's phone holds real Signal state; the service hands out its public bundle.
  cs::SignalPeer peer(cs::Address{kContact, "s.whatsapp.net", 0}, 41);
  const auto b = peer.public_bundle();
  prekeys->add_public_primary(kContact, b.registration_id, b.identity, b.signed_id, b.signed_key, b.signature,
                              b.one_time);
  directory->set(kContact, cs::UsyncAccount{{cs::UsyncDevice{0, std::nullopt, false}}, std::nullopt, std::nullopt});

  auto first = get(send_message(*client, OutgoingMessage(Jid(kContact, JidServer::Pn), text("hello, peer"))));
  ASSERT_TRUE(first) << first.error().message();
  auto stanza = on_wire(first->message_id);
  ASSERT_TRUE(stanza);
  SCOPED_TRACE(cs::to_xml(*stanza));
  EXPECT_EQ(stanza->attr_text("to"), kContact + "@s.whatsapp.net");
  EXPECT_EQ(stanza->attr_text("type"), "text");
  const cs::Address sender{"15551230000", "s.whatsapp.net", 7};
  const cs::PeerDirectory peers{{peer.address().text(), &peer}};
  auto copies = cs::read_copies(*stanza, sender, peers);
  auto mine = std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c.device == peer.address(); });
  ASSERT_NE(mine, copies.end());
  EXPECT_FALSE(mine->error) << *mine->error;
  EXPECT_EQ(mine->type, "pkmsg");
  EXPECT_EQ(mine->text, "hello, peer");
  EXPECT_TRUE(stanza->child("device-identity"));  // a pre-key message carries the account's signed identity

  // The expectation carries the hash the service computes over the devices the copies went to (the sending
  // device is not among them).
  auto entry = client->routing().waiters->take(first->message_id);
  ASSERT_TRUE(entry);
  auto* check = std::get_if<client::PhashCheck>(&entry->waiter);
  ASSERT_TRUE(check);
  std::vector<cs::Address> devices;
  for (const auto& c : copies) devices.push_back(c.device);
  EXPECT_EQ(check->expected_hash, cs::participant_hash(devices));

  // The session is kept: the next message is a normal one.
  auto second = get(send_message(*client, OutgoingMessage(Jid(kContact, JidServer::Pn), text("again"))));
  ASSERT_TRUE(second) << second.error().message();
  auto next = on_wire(second->message_id);
  ASSERT_TRUE(next);
  auto again = cs::read_copies(*next, sender, peers);
  auto copy = std::find_if(again.begin(), again.end(), [&](const auto& c) { return c.device == peer.address(); });
  ASSERT_NE(copy, again.end());
  EXPECT_EQ(copy->text, "again");
}

TEST_F(SendWire, ForcedTypeAndCallerChildrenReachTheWire) {
  online();
  add_contact(kContact);
  OutgoingMessage m(Jid(kContact, JidServer::Pn), text("pay me"));
  m.stanza_type = MessageStanzaType::Pay;
  m.message_id = "3EB0FORCEDTYPE01";
  m.extra_children.emplace_back("custom");
  auto sent = send(std::move(m));
  ASSERT_TRUE(sent) << sent.error().message();
  auto stanza = on_wire("3EB0FORCEDTYPE01");
  ASSERT_TRUE(stanza);
  EXPECT_EQ(stanza->attr_text("type"), "pay");
  ASSERT_EQ(stanza->attrs.size(), 3u);
  EXPECT_EQ(stanza->attrs[2].first, "type");  // replaced in place
  ASSERT_TRUE(stanza->children());
  EXPECT_EQ(stanza->children()->back().tag, "custom");
}

TEST_F(SendWire, RefusalsComeBackClassifiedAndSendNothing) {
  online();
  struct Row {
    const char* name;
    std::function<OutgoingMessage()> make;
    MessageOpError::Kind kind;
    std::string text;
  };
  const Row rows[] = {
      {"reserved child",
       [] {
         OutgoingMessage m(Jid(kContact, JidServer::Pn), text("x"));
         m.extra_children.emplace_back("enc");
         return m;
       },
       MessageOpError::Kind::Internal, "extra stanza child <enc> is reserved by the send pipeline"},
      {"empty id",
       [] {
         OutgoingMessage m(Jid(kContact, JidServer::Pn), text("x"));
         m.message_id = "";
         return m;
       },
       MessageOpError::Kind::Internal, "message ID must not be empty"},
      {"text to the status broadcast", [] { return OutgoingMessage(Jid("status", JidServer::Broadcast), text("x")); },
       MessageOpError::Kind::Internal,
       "send_message to status@broadcast requires reaction_message.key.participant = status author (user JID). Use "
       "client.status() for posting new statuses."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sent = send(row.make());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), row.kind);
    EXPECT_EQ(sent.error().message(), row.text);
  }
  EXPECT_TRUE(fanout.inputs.empty());
  EXPECT_FALSE(connection(1)->expect(cs::match("message"), 200ms));
}

TEST_F(SendWire, WithoutAConnectionTheSendFailsAsNotConnected) {
  online();
  add_contact(kContact);
  (void)run(client->disconnect());
  OutgoingMessage m(Jid("120363999000", JidServer::Newsletter), text("x"));
  auto sent = send(std::move(m));
  ASSERT_FALSE(sent);
  ASSERT_EQ(sent.error().kind(), MessageOpError::Kind::Client);
  EXPECT_EQ(sent.error().message(), "client is not connected");
}

TEST_F(SendWire, AValidStoredTokenRidesOnTheMessage) {
  online();
  add_contact(kContact);
  const std::vector<std::uint8_t> token{7, 7, 7, 1};
  ASSERT_TRUE(
      get(disk->store->put_tc_token(kContact, store::TcTokenEntry{store::Bytes::copy_from(token), now(), now()})));
  OutgoingMessage m(Jid(kContact, JidServer::Pn), text("with a token"));
  m.message_id = "3EB0TCTOKEN00001";
  m.extra_children.emplace_back("custom");
  ASSERT_TRUE(send(std::move(m)));
  auto stanza = on_wire("3EB0TCTOKEN00001");
  ASSERT_TRUE(stanza && stanza->children());
  const auto& last = stanza->children()->back();
  EXPECT_EQ(last.tag, "tctoken");  // after the caller's children
  ASSERT_TRUE(last.bytes());
  EXPECT_EQ(*last.bytes(), token);
  EXPECT_FALSE(stanza->child("cstoken"));
  // Issued in the current sender bucket: nothing is due.
  EXPECT_FALSE(connection(1)->expect(cs::match_iq("set", "privacy"), 300ms));
}

TEST_F(SendWire, WithoutARowNoTokenGoesAndOneIsIssuedAfterTheSend) {
  online();
  add_contact(kContact);
  OutgoingMessage m(Jid(kContact, JidServer::Pn), text("first contact"));
  m.message_id = "3EB0NOTOKEN00001";
  ASSERT_TRUE(send(std::move(m)));
  auto stanza = on_wire("3EB0NOTOKEN00001");
  ASSERT_TRUE(stanza);
  EXPECT_FALSE(stanza->child("tctoken"));
  EXPECT_FALSE(stanza->child("cstoken"));
  auto request = connection(1)->expect(cs::match_iq("set", "privacy"), 5s);
  ASSERT_TRUE(request);
  const auto* tokens = request->child("tokens");
  ASSERT_TRUE(tokens && tokens->children() && tokens->children()->size() == 1);
  const auto& issued = tokens->children()->front();
  EXPECT_EQ(issued.attr_text("jid"), kContact + "@s.whatsapp.net");
  EXPECT_EQ(issued.attr_text("type"), "trusted_contact");

  // The issuance itself records when it was made, under the contact's key.
  answer_token_requests();
  const auto before = now();
  ASSERT_TRUE(run(issue_tc_token(*client, Jid(kContact, JidServer::Pn))));
  auto row = token_row(kContact);
  ASSERT_TRUE(row && row->sender_timestamp);
  EXPECT_GE(*row->sender_timestamp, before);
  EXPECT_TRUE(row->token.empty());
}

TEST_F(SendWire, AKnownLidKeysTheRowAndTheSaltedFallbackGoesWhenEnabled) {
  // The server's properties turn the salted fallback on.
  login->set_props({{std::to_string(kNctTokenSendCode), "1"}}, "h1");
  online();
  add_contact(kContact);
  map_lid(kContact, "424242");
  const std::vector<std::uint8_t> salt(32, 0x5a);
  ASSERT_TRUE(run(disk->pm->process_device_command(persistence::cmd::SetNctSalt{store::Bytes::copy_from(salt)})));

  OutgoingMessage m(Jid(kContact, JidServer::Pn), text("salted"));
  m.message_id = "3EB0CSTOKEN00001";
  ASSERT_TRUE(send(std::move(m)));
  auto stanza = on_wire("3EB0CSTOKEN00001");
  ASSERT_TRUE(stanza);
  const auto* cstoken = stanza->child("cstoken");
  SCOPED_TRACE(cs::to_xml(*stanza));
  ASSERT_TRUE(cstoken && cstoken->bytes());
  const std::string jid_text = "424242@lid";
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(jid_text.data()), jid_text.size(), mac, &len);
  ASSERT_EQ(len, 32u);
  EXPECT_EQ(*cstoken->bytes(), std::vector<std::uint8_t>(mac, mac + 32));
  EXPECT_FALSE(stanza->child("tctoken"));

  // The storage writes under the LID user, and an older token never replaces a newer one.
  const Jid contact(kContact, JidServer::Pn);
  auto first = get(store_tc_token_owned(
      *client, TokenStorageRequest{std::nullopt, std::vector<std::uint8_t>{1}, 100, contact, true}));
  ASSERT_TRUE(first && *first);
  auto older = get(store_tc_token_owned(
      *client, TokenStorageRequest{std::nullopt, std::vector<std::uint8_t>{2}, 99, contact, true}));
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older);
  auto same =
      get(store_tc_token_owned(*client, TokenStorageRequest{50, std::vector<std::uint8_t>{1}, 100, contact, true}));
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto lowered = get(store_tc_token_owned(*client, TokenStorageRequest{10, std::nullopt, 0, contact, false}));
  ASSERT_TRUE(lowered);
  auto row = token_row("424242");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->token.to_vector(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(row->token_timestamp, 100);
  EXPECT_EQ(row->sender_timestamp, 50);  // never lowered
  EXPECT_FALSE(token_row(kContact));
}

TEST_F(SendWire, AReissueRepeatsTheLastIssuanceWithItsTime) {
  online();
  add_contact(kContact);
  answer_token_requests();
  const std::int64_t issued_at = now() - 10 * 86400;
  ASSERT_TRUE(get(disk->store->put_tc_token_keep_newest(kContact, issued_at)));
  install_send_path(*client);
  auto body = client->routing().hooks.reissue_tc_tokens.get();
  ASSERT_TRUE(body);
  ASSERT_TRUE(run((*body)(client, Jid(kContact, JidServer::Pn))));
  // The re-issue waited for the answer, so the service has seen it.
  EXPECT_EQ(*token_times, std::vector<std::string>{std::to_string(issued_at)});

  // Outside the sender window nothing is asked.
  ASSERT_TRUE(get(disk->store->put_tc_token(kContact, store::TcTokenEntry{{}, 0, now() - 30 * 86400})));
  ASSERT_TRUE(run(reissue_tc_tokens_after_identity_change(*client, Jid(kContact, JidServer::Pn))));
  EXPECT_FALSE(connection(1)->expect(cs::match_iq("set", "privacy"), 300ms));
}

TEST_F(SendWire, AGuardLivesUntilTheWriteAndSameUserLocksNeverDeadlock) {
  online();
  auto guard = std::make_shared<int>(1);
  std::weak_ptr<int> watch = guard;
  Node stanza = zadazi::binary::NodeBuilder("presence").attr_str_core("type", "available").build();
  auto written = get(send_node(*client, stanza, std::move(guard)));
  ASSERT_TRUE(written);
  EXPECT_TRUE(watch.expired());  // let go once the frame was written
  auto dropped = std::make_shared<int>(2);
  std::weak_ptr<int> watch_dropped = dropped;
  (void)run(client->disconnect());
  auto refused = get(send_node(*client, stanza, std::move(dropped)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), client::ClientError::Kind::NotConnected);
  EXPECT_TRUE(watch_dropped.expired());

  // A send's list for a user with a companion, and a retry's list of the same devices in its own order, both
  // end as device 0 then the companion: two tasks taking them concurrently both finish.
  const Jid d0(kContact, JidServer::Pn, 0, 0), d2(kContact, JidServer::Pn, 0, 2);
  std::vector<Jid> send_list{d2, d0};
  extend_with_user_jids_of_devices(send_list);
  std::vector<Jid> retry_list{d0, d2};
  extend_with_user_jids_of_devices(retry_list);
  std::promise<void> a, b;
  for (auto [list, done] : {std::pair{&send_list, &a}, std::pair{&retry_list, &b}}) {
    asio->spawn_detached([](std::shared_ptr<Client> c, std::vector<Jid> l, std::promise<void>* p) -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        auto held = co_await lock_device_sessions(*c, l);
        co_await c->runtime()->yield_now();
      }
      p->set_value();
    }(client, *list, done));
  }
  EXPECT_EQ(a.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(b.get_future().wait_for(20s), std::future_status::ready);
}

TEST_F(SendWire, AProtocolReceiptNamesTheOwnNumberWithoutItsDevice) {
  online();
  ASSERT_TRUE(run(send_receipt(*client, "", client::ReceiptType::Kind::HistorySync)));
  ASSERT_TRUE(run(send_receipt(*client, "HIST-1", client::ReceiptType::Kind::HistorySync)));
  ASSERT_TRUE(run(send_receipt(*client, "OTHER-1", client::ReceiptType::other("custom_kind"))));
  auto receipt = connection(1)->expect(cs::match("receipt"), 5s);
  ASSERT_TRUE(receipt);
  ASSERT_EQ(receipt->attrs.size(), 3u);
  EXPECT_EQ(receipt->attrs[0].first, "id");
  EXPECT_EQ(receipt->attr_text("id"), "HIST-1");  // the empty id sent nothing before it
  EXPECT_EQ(receipt->attrs[1].first, "type");
  EXPECT_EQ(receipt->attr_text("type"), "hist_sync");
  EXPECT_EQ(receipt->attrs[2].first, "to");
  EXPECT_EQ(receipt->attr_text("to"), "15551230000@s.whatsapp.net");
  auto other = connection(1)->expect(cs::match("receipt"), 5s);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->attr_text("type"), "custom_kind");
  // Disconnected: logged, and the caller carries on.
  (void)run(client->disconnect());
  EXPECT_TRUE(run(send_receipt(*client, "HIST-2", client::ReceiptType::Kind::HistorySync)));
}

TEST_F(SendWire, APeerSendRefusesBeforeTouchingAMissingSession) {
  online();
  const Jid own_device("15551230000", JidServer::Pn, 0, 2);
  auto request = [&](bool prove) {
    E2eSendRequest r;
    r.to = own_device;
    r.peer = true;
    r.message_id = prove ? "3EB0PEERPROOF001" : "3EB0PEERPLAIN001";
    if (prove) r.expected_peer_identity = std::array<std::uint8_t, 32>{};
    r.message = text("for my other device");
    return r;
  };
  auto proven = get(send_message_impl(*client, request(true)));
  ASSERT_FALSE(proven);
  EXPECT_EQ(proven.error().message(), "proven peer identity is missing");
  auto plain = get(send_message_impl(*client, request(false)));
  ASSERT_FALSE(plain);  // no session to encrypt under
  EXPECT_FALSE(connection(1)->expect(cs::match("message"), 300ms));
}

// The app-state requests of the client go to the account's own devices as peer messages that the device
// decrypts: here a key request to the phone.
TEST_F(SendWire, AnAppStateRequestReachesThePhoneAsAPeerMessageItDecrypts) {
  online();
  cs::SignalPeer phone(cs::Address{"15551230000", "s.whatsapp.net", 0}, 77);
  const auto b = phone.public_bundle();
  // The account's own devices are reached under its LID.
  prekeys->add_public_primary("987654321", b.registration_id, b.identity, b.signed_id, b.signed_key, b.signature,
                              b.one_time);
  const Jid primary("15551230000", JidServer::Pn, 0, 0);
  EXPECT_EQ(client::app_state_peer_sender(*client), nullptr) << "nothing is installed before the send path";

  install_send_path(*client);
  std::vector<Jid> devices{Jid("987654321", JidServer::Lid, 0, 0)};
  ASSERT_TRUE(get(client::ensure_e2e_sessions(*client, devices)));
  Message request;
  auto& protocol = request.protocol_message.emplace();
  protocol.type = 7;
  protocol.app_state_sync_key_request.emplace().key_ids.emplace_back().field1 = std::string("\x00\x00\x00\x07", 4);
  auto sent = get(client::app_state_peer_sender(*client)->send_peer_message(primary, "3EB0KEYREQUEST01", request));
  ASSERT_TRUE(sent) << sent.error().message();
  auto stanza = on_wire("3EB0KEYREQUEST01");
  ASSERT_TRUE(stanza);
  SCOPED_TRACE(cs::to_xml(*stanza));
  EXPECT_EQ(stanza->attr_text("to"), "15551230000@s.whatsapp.net");
  EXPECT_EQ(stanza->attr_text("category"), "peer");
  const auto* enc = stanza->child("enc");
  ASSERT_TRUE(enc && enc->bytes());
  auto plain = phone.decrypt(cs::Address{"987654321", "lid", 7},
                             cs::EncPayload{enc->attr_text("type").value_or(""), *enc->bytes()});
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_FALSE(plain->empty());
  plain->resize(plain->size() - plain->back());  // the padding
  auto read = Message::decode(*plain);
  ASSERT_TRUE(read && read->protocol_message && read->protocol_message->app_state_sync_key_request);
  EXPECT_EQ(read->protocol_message->type, 7);
  ASSERT_EQ(read->protocol_message->app_state_sync_key_request->key_ids.size(), 1u);
  EXPECT_EQ(read->protocol_message->app_state_sync_key_request->key_ids[0].field1, std::string("\x00\x00\x00\x07", 4));
}

// A group of the account and three contacts; every contact device is a peer with real Signal state, so each
// copy on the wire is read as that device reads it.
struct GroupSendWire : SendWire {
  static constexpr const char* kGroup = "120363000111";
  const std::string group_text = std::string(kGroup) + "@g.us";
  const cs::Address sender{"15551230000", "s.whatsapp.net", 7};
  std::shared_ptr<cs::GroupService> groups = std::make_shared<cs::GroupService>();
  std::vector<std::unique_ptr<cs::SignalPeer>> owned;
  cs::PeerDirectory peers;

  void add_member(const std::string& user) {
    auto& peer = owned.emplace_back(
        std::make_unique<cs::SignalPeer>(cs::Address{user, "s.whatsapp.net", 0}, 500 + owned.size()));
    const auto b = peer->public_bundle();
    prekeys->add_public_primary(user, b.registration_id, b.identity, b.signed_id, b.signed_key, b.signature,
                                b.one_time);
    peers[peer->address().text()] = peer.get();
    directory->set(user, cs::UsyncAccount{{cs::UsyncDevice{0, std::nullopt, false}}, std::nullopt, std::nullopt});
  }
  void group_online() {
    online();
    groups->install(*server);
    cs::GroupRecord group{kGroup, false, {cs::GroupMember{"15551230000", "s.whatsapp.net", std::nullopt}}};
    for (const char* user : {"15550100001", "15550100002", "15550100003"}) {
      add_member(user);
      group.members.push_back(cs::GroupMember{user, "s.whatsapp.net", std::nullopt});
    }
    groups->set(std::move(group));
  }
  SendResult send_text(const std::string& t) {
    return get(send_message(*client, OutgoingMessage(Jid(kGroup, JidServer::Group), text(t))));
  }
  // The <to> devices of the stanza's distribution copies, as address texts.
  static std::vector<std::string> distributed_to(const cs::Node& stanza) {
    std::vector<std::string> out;
    if (const auto* participants = stanza.child("participants"); participants && participants->children())
      for (const auto& to : *participants->children())
        if (const auto* jid = to.attr("jid"))
          if (const auto* a = std::get_if<cs::Address>(jid)) out.push_back(a->text());
    std::sort(out.begin(), out.end());
    return out;
  }
  void expect_every_member_reads(const cs::Node& stanza, const std::string& t) {
    const auto reads = cs::read_group_message(stanza, group_text, sender, peers);
    ASSERT_EQ(reads.size(), peers.size());
    for (const auto& read : reads) {
      EXPECT_FALSE(read.error) << read.device.text() << ": " << *read.error;
      EXPECT_EQ(read.text, t) << read.device.text();
    }
  }
  // Moves the current chain of the account's own sender key for the group to `iteration`.
  void set_own_chain_iteration(std::uint32_t iteration) {
    const auto name = zadazi::libsignal::core::SenderKeyName::from_group_and_jid(
        Jid(kGroup, JidServer::Group), Jid("15551230000", JidServer::Pn, 0, 7));
    auto context = client->signal_operations().signal_context();
    ASSERT_TRUE(context);
    auto loaded = get(context->cache->load_sender_key(*context->rows, name.text()));
    ASSERT_TRUE(loaded && *loaded && **loaded);
    auto record = ***loaded;
    ASSERT_FALSE(record.states.empty());
    record.states.front().iteration = iteration;
    ASSERT_TRUE(run(context->cache->store_sender_key(name.text(), std::move(record))));
  }
  // The mismatch handling with a registry of its own, as the send entry installs it.
  std::shared_ptr<GroupRefreshRegistry> install_fallback() {
    auto refreshes = std::make_shared<GroupRefreshRegistry>();
    client->routing().hooks.phash_fallback.set([refreshes](std::shared_ptr<Client> c, client::PhashRepair repair) {
      return handle_phash_mismatch(std::move(c), std::move(repair), refreshes);
    });
    return refreshes;
  }
  // The group's record with the newcomer beside the three contacts (added as a member beforehand).
  void grow_group_by(const std::string& newcomer) {
    cs::GroupRecord grown{kGroup, false, {cs::GroupMember{"15551230000", "s.whatsapp.net", std::nullopt}}};
    for (const std::string user : {"15550100001", "15550100002", "15550100003"})
      grown.members.push_back(cs::GroupMember{user, "s.whatsapp.net", std::nullopt});
    grown.members.push_back(cs::GroupMember{newcomer, "s.whatsapp.net", std::nullopt});
    groups->set(std::move(grown));
  }
  // The service's acknowledgement of the message, counting other devices than the send did.
  bool ack_with_another_hash(const std::string& id) {
    return connection(1)
        ->send(cs::Node("ack", {{"class", std::string("message")},
                                {"id", id},
                                {"from", cs::Address{kGroup, "g.us", 0}},
                                {"phash", std::string("2:AAAAAAAA")}}))
        .ok;
  }
  // A companion device 3 of the member, vouched for by the member's primary; not yet a reader.
  cs::SignalPeer* link_companion(const std::string& member) {
    cs::SignalPeer* primary = peers.at(member + "@s.whatsapp.net");
    cs::SignalPeer* companion =
        owned.emplace_back(std::make_unique<cs::SignalPeer>(cs::Address{member, "s.whatsapp.net", 3}, 900)).get();
    const auto b = companion->public_bundle();
    prekeys->add_public_device(member, 3, b.registration_id, b.identity, b.signed_id, b.signed_key, b.signature,
                               b.one_time,
                               cs::companion_identity(primary->identity_pair(), companion->identity_pair(), 1));
    directory->set(member, cs::UsyncAccount{{cs::UsyncDevice{0, std::nullopt, false}, cs::UsyncDevice{3, 1, false}},
                                            primary->signed_key_index_list(2, 1, {1}), std::nullopt});
    return companion;
  }
  // Only an exact LID mapping keeps a journal that can vouch for a send's view, as a repair needs.
  void exact_lid_mapping() {
    tune_options = [](client::ClientOptions& o) { o.cache_config.lid_pn.capacity = ~std::uint64_t{0}; };
  }
  std::vector<std::string> everyone() const {
    std::vector<std::string> out;
    for (const auto& [address, peer] : peers) out.push_back(address);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> holders() {
    auto rows = get(disk->store->get_sender_key_devices(group_text));
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows)
        if (r.has_key) out.emplace_back(*r.device);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(GroupSendWire, TheFirstSendDistributesTheKeyAndTheSecondSendsNone) {
  group_online();
  auto first = send_text("hello, group");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->outcome);
  auto stanza = on_wire(first->message_id);
  ASSERT_TRUE(stanza);
  SCOPED_TRACE(cs::to_xml(*stanza));
  EXPECT_EQ(stanza->attr_text("to"), group_text);
  EXPECT_EQ(stanza->attr_text("type"), "text");
  EXPECT_EQ(stanza->attr_text("addressing_mode"), "pn");
  ASSERT_TRUE(stanza->child("enc"));
  EXPECT_EQ(stanza->child("enc")->attr_text("type"), "skmsg");
  std::vector<std::string> everyone;
  for (const auto& [address, peer] : peers) everyone.push_back(address);
  std::sort(everyone.begin(), everyone.end());
  EXPECT_EQ(distributed_to(*stanza), everyone);
  expect_every_member_reads(*stanza, "hello, group");

  // The acknowledgement is expected with the hash the service computes over the group's devices.
  auto entry = client->routing().waiters->take(first->message_id);
  ASSERT_TRUE(entry);
  auto* check = std::get_if<client::PhashCheck>(&entry->waiter);
  ASSERT_TRUE(check);
  std::vector<cs::Address> devices{sender};
  for (const auto& [address, peer] : peers) devices.push_back(peer->address());
  EXPECT_EQ(check->expected_hash, cs::participant_hash(devices));
  EXPECT_EQ(stanza->attr_text("phash"), check->expected_hash);
  EXPECT_EQ(check->chat, group_text);
  // Every member device is recorded as holding the key.
  EXPECT_EQ(holders(), everyone);

  auto second = send_text("and again");
  ASSERT_TRUE(second) << second.error().message();
  auto next = on_wire(second->message_id);
  ASSERT_TRUE(next);
  SCOPED_TRACE(cs::to_xml(*next));
  EXPECT_FALSE(next->child("participants"));  // no new distribution
  expect_every_member_reads(*next, "and again");
}

TEST_F(GroupSendWire, AKeyThatVanishesBeforeTheEncryptionIsMadeAgainAndGivenToEveryone) {
  group_online();
  auto first = send_text("first");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(on_wire(first->message_id));

  // The next send finds its key, then asks for a member's devices again; while it asks, the key goes.
  auto* link = client::client_devices(*client);
  ASSERT_TRUE(link && link->registry);
  ASSERT_TRUE(run(link->registry->invalidate_device_cache("15550100002")));
  const auto name = zadazi::libsignal::core::SenderKeyName::from_group_and_jid(
      Jid(kGroup, JidServer::Group), Jid("15551230000", JidServer::Pn, 0, 7));
  auto removed = std::make_shared<std::promise<void>>();
  directory->before_next_answer([this, name, removed] {
    asio->spawn_detached([](std::shared_ptr<Client> c, std::string key, std::shared_ptr<std::promise<void>> p)
                             -> Task<void> {
      co_await c->caches().signal_cache()->delete_sender_key(key);
      p->set_value();
    }(client, name.text(), removed));
    removed->get_future().wait();
  });
  auto second = send_text("after the key went");
  ASSERT_TRUE(second) << second.error().message();
  auto stanza = on_wire(second->message_id);
  ASSERT_TRUE(stanza);
  SCOPED_TRACE(cs::to_xml(*stanza));
  const auto asked = directory->asked().back();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "15550100002@s.whatsapp.net"), asked.end());
  // A new key, given to every member device.
  EXPECT_EQ(distributed_to(*stanza), everyone());
  expect_every_member_reads(*stanza, "after the key went");
}

TEST_F(GroupSendWire, GroupSendsThatCannotStartSendNothing) {
  group_online();
  auto unknown = get(send_message(*client, OutgoingMessage(Jid("120363000999", JidServer::Group), text("x"))));
  ASSERT_FALSE(unknown);
  // Both own identities are needed, whatever the group's addressing (this one is by phone number).
  ASSERT_TRUE(run(disk->pm->process_device_command(persistence::cmd::SetLid{std::nullopt})));
  auto no_lid = send_text("x");
  ASSERT_FALSE(no_lid);
  EXPECT_EQ(no_lid.error().message(), "LID not set, cannot send to group");
  EXPECT_FALSE(connection(1)->expect(cs::match("message"), 300ms));
}

TEST_F(GroupSendWire, AChainAt999IsKeptAndAt1000TheKeyIsReplacedAndSentToEveryone) {
  group_online();
  auto first = send_text("one");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(on_wire(first->message_id));

  set_own_chain_iteration(999);
  auto kept = send_text("two");
  ASSERT_TRUE(kept) << kept.error().message();
  auto kept_stanza = on_wire(kept->message_id);
  ASSERT_TRUE(kept_stanza);
  EXPECT_FALSE(kept_stanza->child("participants"));  // the same key, nobody lacks it

  // That message took the chain to 1000: the next send starts a new key and gives it to every device.
  auto rotated = send_text("three");
  ASSERT_TRUE(rotated) << rotated.error().message();
  auto stanza = on_wire(rotated->message_id);
  ASSERT_TRUE(stanza);
  SCOPED_TRACE(cs::to_xml(*stanza));
  EXPECT_EQ(distributed_to(*stanza), everyone());
  expect_every_member_reads(*stanza, "three");
  EXPECT_EQ(holders(), everyone());
}

TEST_F(GroupSendWire, TwoFirstSendsAtOnceDistributeTheKeyOnce) {
  group_online();
  std::promise<SendResult> a, b;
  for (auto* p : {&a, &b})
    asio->spawn_detached([](std::shared_ptr<Client> c, std::promise<SendResult>* out) -> Task<void> {
      out->set_value(co_await send_message(*c, OutgoingMessage(Jid(kGroup, JidServer::Group), text("at once"))));
    }(client, p));
  auto fa = a.get_future(), fb = b.get_future();
  ASSERT_EQ(fa.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(30s), std::future_status::ready);
  auto ra = fa.get(), rb = fb.get();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  auto sa = on_wire(ra->message_id), sb = on_wire(rb->message_id);
  ASSERT_TRUE(sa && sb);
  // One of them carries the distribution; the other finds the key and its holders and sends none.
  ASSERT_NE(sa->child("participants") != nullptr, sb->child("participants") != nullptr);
  const cs::Node& with = sa->child("participants") ? *sa : *sb;
  const cs::Node& without = sa->child("participants") ? *sb : *sa;
  EXPECT_EQ(distributed_to(with), everyone());
  expect_every_member_reads(with, "at once");
  expect_every_member_reads(without, "at once");
}

TEST_F(GroupSendWire, ALidAddressedGroupIsSentFromTheOwnLid) {
  online();
  groups->install(*server);
  cs::GroupRecord group{kGroup, true, {cs::GroupMember{"987654321", "lid", "15551230000@s.whatsapp.net"}}};
  for (auto [pn, lid] : {std::pair{"15550100001", "700000001"}, std::pair{"15550100002", "700000002"}}) {
    auto& peer = owned.emplace_back(std::make_unique<cs::SignalPeer>(cs::Address{lid, "lid", 0}, 700 + owned.size()));
    const auto b = peer->public_bundle();
    prekeys->add_public_primary(lid, b.registration_id, b.identity, b.signed_id, b.signed_key, b.signature, b.one_time);
    peers[peer->address().text()] = peer.get();
    directory->set(pn, cs::UsyncAccount{{cs::UsyncDevice{0, std::nullopt, false}}, std::nullopt, lid});
    group.members.push_back(cs::GroupMember{lid, "lid", std::string(pn) + "@s.whatsapp.net"});
  }
  groups->set(std::move(group));

  auto sent = send_text("by lid");
  ASSERT_TRUE(sent) << sent.error().message();
  auto stanza = on_wire(sent->message_id);
  ASSERT_TRUE(stanza);
  SCOPED_TRACE(cs::to_xml(*stanza));
  EXPECT_EQ(stanza->attr_text("addressing_mode"), "lid");
  EXPECT_EQ(distributed_to(*stanza), everyone());
  const auto reads = cs::read_group_message(*stanza, group_text, cs::Address{"987654321", "lid", 7}, peers);
  ASSERT_EQ(reads.size(), peers.size());
  for (const auto& read : reads) {
    EXPECT_FALSE(read.error) << read.device.text() << ": " << *read.error;
    EXPECT_EQ(read.text, "by lid");
  }
}

TEST_F(GroupSendWire, TheGroupEncryptionsLocksAndARetrysLocksNeverDeadlock) {
  online();
  // The core's group encryption locks its targets through the client's context: a companion listed before
  // its primary ends in the same order a retry takes them in, and no address twice.
  const Jid d0("15550100001", JidServer::Pn, 0, 0), d3("15550100001", JidServer::Pn, 0, 3);
  std::promise<void> a, b;
  asio->spawn_detached([](std::shared_ptr<Client> c, Jid d0, Jid d3, std::promise<void>* p) -> Task<void> {
    send_internal::ClientSendContext context(*c);
    const std::vector<Jid> targets{d3, d0, d3};
    for (int i = 0; i < 50; ++i) {
      auto held = co_await context.lock_device_sessions(targets);
      co_await c->runtime()->yield_now();
    }
    p->set_value();
  }(client, d0, d3, &a));
  asio->spawn_detached([](std::shared_ptr<Client> c, Jid d0, Jid d3, std::promise<void>* p) -> Task<void> {
    std::vector<Jid> retry{d0, d3};
    extend_with_user_jids_of_devices(retry);
    for (int i = 0; i < 50; ++i) {
      auto held = co_await lock_device_sessions(*c, retry);
      co_await c->runtime()->yield_now();
    }
    p->set_value();
  }(client, d0, d3, &b));
  EXPECT_EQ(a.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(b.get_future().wait_for(20s), std::future_status::ready);
}

TEST_F(GroupSendWire, AnAckWithAnotherHashRefreshesTheGroupAndTheNextSendReachesTheNewMember) {
  group_online();
  auto refreshes = install_fallback();
  auto first = send_text("before");
  ASSERT_TRUE(first) << first.error().message();
  auto stanza = on_wire(first->message_id);
  ASSERT_TRUE(stanza);
  expect_every_member_reads(*stanza, "before");

  // A member joined meanwhile: the service counts them, so its acknowledgement carries another hash.
  const std::string newcomer = "15550100004";
  add_member(newcomer);
  grow_group_by(newcomer);
  ASSERT_TRUE(ack_with_another_hash(first->message_id));
  // The mismatch asks for the members' devices again, the newcomer's among them.
  auto asked = server->log().wait_for(
      [&](const cs::LogEntry& e) {
        return e.kind == cs::LogEntry::Kind::Received && e.node && e.node->tag == "iq" &&
               cs::to_xml(*e.node).find(newcomer) != std::string::npos;
      },
      10s);
  ASSERT_TRUE(asked);
  // Joining the refresh under way: its outcome is this caller's too.
  const auto generation = client->lifecycle().generation_cell()->load();
  EXPECT_TRUE(get(await_group_device_refresh(*client, refreshes, Jid(kGroup, JidServer::Group), generation)));

  auto next = send_text("after");
  ASSERT_TRUE(next) << next.error().message();
  auto after = on_wire(next->message_id);
  ASSERT_TRUE(after);
  SCOPED_TRACE(cs::to_xml(*after));
  EXPECT_EQ(distributed_to(*after), std::vector<std::string>{newcomer + "@s.whatsapp.net"});
  expect_every_member_reads(*after, "after");

  // A stale generation neither waits nor starts anything.
  EXPECT_FALSE(get(await_group_device_refresh(*client, refreshes, Jid(kGroup, JidServer::Group), generation + 1)));
}

TEST_F(GroupSendWire, AStaleHashIsRepairedForTheMissedDeviceButNotForAMemberWhoJoinedAfter) {
  exact_lid_mapping();
  group_online();
  auto refreshes = install_fallback();
  auto first = send_text("hello, all of you");
  ASSERT_TRUE(first) << first.error().message();
  auto stanza = on_wire(first->message_id);
  ASSERT_TRUE(stanza);
  expect_every_member_reads(*stanza, "hello, all of you");

  // Meanwhile a member linked a companion device, and someone else joined the group.
  const std::string member = "15550100001";
  cs::SignalPeer* companion = link_companion(member);
  add_member("15550100004");
  grow_group_by("15550100004");
  ASSERT_TRUE(ack_with_another_hash(first->message_id));
  auto repair = connection(1)->expect(cs::match("message", {{"id", first->message_id}}), 60s);
  ASSERT_TRUE(repair);
  SCOPED_TRACE(cs::to_xml(*repair));
  EXPECT_EQ(repair->attr_text("to"), group_text);
  EXPECT_EQ(repair->attr_text("device_fanout"), "false");
  EXPECT_EQ(repair->attr_text("addressing_mode"), "pn");
  EXPECT_EQ(repair->attr_text("type"), "text");
  EXPECT_FALSE(repair->attr("phash"));
  ASSERT_TRUE(repair->child("enc"));
  EXPECT_EQ(repair->child("enc")->attr_text("type"), "skmsg");
  EXPECT_TRUE(!repair->child("enc")->bytes() || repair->child("enc")->bytes()->empty());
  // Only the device the send missed; the newcomer was never addressed.
  EXPECT_EQ(distributed_to(*repair), std::vector<std::string>{member + ":3@s.whatsapp.net"});
  EXPECT_TRUE(repair->child("device-identity"));  // a first copy to the companion is a pre-key message
  peers[companion->address().text()] = companion;
  const auto copies = cs::read_copies(*repair, sender, peers);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_FALSE(copies[0].error) << *copies[0].error;
  EXPECT_EQ(copies[0].type, "pkmsg");
  EXPECT_EQ(copies[0].text, "hello, all of you");
  EXPECT_FALSE(connection(1)->expect(cs::match("message", {{"id", first->message_id}}), 300ms));
}

TEST_F(GroupSendWire, ARepairRunsOnlyWithinItsWindowAndOnItsConnection) {
  exact_lid_mapping();
  group_online();
  auto first = send_text("late news");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(on_wire(first->message_id));
  // The acknowledgement check the send registered, with its repair plan.
  auto entry = client->routing().waiters->take(first->message_id);
  ASSERT_TRUE(entry);
  const auto* check = std::get_if<client::PhashCheck>(&entry->waiter);
  ASSERT_TRUE(check && check->repair);
  cs::SignalPeer* companion = link_companion("15550100001");

  auto refreshes = std::make_shared<GroupRefreshRegistry>();
  const auto mismatch = [&](std::chrono::minutes ago, std::uint64_t generation) {
    client::PhashRepair r;
    r.check = *check;
    r.ack_id = first->message_id;
    r.server_phash = "2:AAAAAAAA";
    r.generation = generation;
    r.detected_at = client->runtime()->now() - ago;
    return r;
  };
  const auto generation = client->lifecycle().generation_cell()->load();
  const auto repaired = [&](std::chrono::milliseconds wait) {
    return connection(1)->expect(cs::match("message", {{"id", first->message_id}}), wait);
  };
  // Six minutes on, the default window of five is over; a mismatch of an older connection is dropped.
  ASSERT_TRUE(run(handle_phash_mismatch(client, mismatch(std::chrono::minutes(6), generation), refreshes)));
  ASSERT_TRUE(run(handle_phash_mismatch(client, mismatch(std::chrono::minutes(0), generation + 1), refreshes)));
  EXPECT_FALSE(repaired(300ms));
  EXPECT_EQ(refreshes->size(), 0u);  // not even a device refresh was started

  // A window of ten minutes covers the same mismatch.
  ASSERT_TRUE(run(client->caches().ab_props()->set_values({{kBackfillExpireConfigCode, "10"}})));
  ASSERT_TRUE(run(handle_phash_mismatch(client, mismatch(std::chrono::minutes(6), generation), refreshes)));
  auto repair = repaired(60s);
  ASSERT_TRUE(repair);
  EXPECT_EQ(distributed_to(*repair), std::vector<std::string>{"15550100001:3@s.whatsapp.net"});
  peers[companion->address().text()] = companion;
  const auto copies = cs::read_copies(*repair, sender, peers);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].text, "late news");
}

TEST_F(GroupSendWire, AGroupDirectMessageReachesExactlyItsRecipientsDevices) {
  group_online();
  // The account's phone holds real Signal state too, so its device-sent copy is read as it reads it.
  auto& phone = owned.emplace_back(std::make_unique<cs::SignalPeer>(cs::Address{"15551230000", "s.whatsapp.net", 0}, 77));
  const auto pb = phone->public_bundle();
  prekeys->add_public_primary("15551230000", pb.registration_id, pb.identity, pb.signed_id, pb.signed_key,
                              pb.signature, pb.one_time);
  directory->set("15551230000", cs::UsyncAccount{{cs::UsyncDevice{0, std::nullopt, false}}, std::nullopt, std::nullopt});
  cs::PeerDirectory readers = peers;
  readers[phone->address().text()] = phone.get();

  const std::string member = "15550100002";
  E2eSendRequest r;
  r.to = Jid(kGroup, JidServer::Group);
  r.message = text("just for you");
  // The same member twice: one set of devices.
  r.group_direct_audience = std::vector<Jid>{Jid(member, JidServer::Pn), Jid(member, JidServer::Pn, 0, 4)};
  auto sent = get(send_message_impl(*client, std::move(r)));
  ASSERT_TRUE(sent) << sent.error().message();
  auto stanza = on_wire(sent->message_id);
  ASSERT_TRUE(stanza);
  SCOPED_TRACE(cs::to_xml(*stanza));
  EXPECT_EQ(stanza->attr_text("to"), group_text);
  EXPECT_EQ(stanza->attr_text("addressing_mode"), "pn");
  EXPECT_FALSE(stanza->attr("phash"));
  ASSERT_TRUE(stanza->children() && !stanza->children()->empty());
  const cs::Node& last = stanza->children()->back();
  EXPECT_EQ(last.tag, "enc");
  EXPECT_EQ(last.attr_text("type"), "skmsg");
  EXPECT_TRUE(!last.bytes() || last.bytes()->empty());
  EXPECT_EQ(distributed_to(*stanza), (std::vector<std::string>{member + "@s.whatsapp.net", "15551230000@s.whatsapp.net"}));
  for (const auto& copy : cs::read_copies(*stanza, sender, readers)) {
    EXPECT_FALSE(copy.error) << copy.device.text() << ": " << *copy.error;
    if (copy.device.user == member) {
      EXPECT_EQ(copy.text, "just for you");
    } else {
      EXPECT_EQ(copy.sent_to, group_text);
      EXPECT_EQ(copy.envelope_text, "just for you");
    }
  }
  // No sender key was made or given out.
  EXPECT_TRUE(holders().empty());
}

TEST_F(GroupSendWire, GroupDirectRefusalsSendNothing) {
  group_online();
  const struct {
    const char* name;
    Jid to;
    std::vector<Jid> audience;
    std::string error;
  } cases[] = {
      {"not a group", Jid(kContact, JidServer::Pn), {Jid(kContact, JidServer::Pn)},
       "group-direct fanout requires a group JID"},
      {"empty audience", Jid(kGroup, JidServer::Group), {}, "group-direct audience must contain user JIDs"},
      {"a group in the audience", Jid(kGroup, JidServer::Group), {Jid(kGroup, JidServer::Group)},
       "group-direct audience must contain user JIDs"},
      {"not a member", Jid(kGroup, JidServer::Group), {Jid(kContact, JidServer::Pn), Jid("15559999999", JidServer::Pn)},
       "group-direct recipient is no longer a group member"},
  };
  for (const auto& c : cases) {
    E2eSendRequest r;
    r.to = c.to;
    r.message = text("x");
    r.group_direct_audience = c.audience;
    auto sent = get(send_message_impl(*client, std::move(r)));
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().message(), c.error) << c.name;
  }
  EXPECT_FALSE(connection(1)->expect(cs::match("message"), 300ms));
}

TEST_F(GroupSendWire, AnOwnGroupMessagesActionKeyNamesTheOwnAddressInTheGroupsForm) {
  group_online();
  const Jid group(kGroup, JidServer::Group);
  const auto key = [&](Jid chat, std::optional<Jid> participant, bool from_me) {
    auto ref = zadazi::binary::validate_message_target(std::move(chat), "M1", std::move(participant), from_me);
    EXPECT_TRUE(ref);
    return get(message_key_for_action(*client, *ref));
  };
  auto own = key(group, std::nullopt, true);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->participant, "15551230000@s.whatsapp.net");
  EXPECT_EQ(own->chat, group_text);
  // Keys that already say who wrote them, and direct chats, come back as they are, without a group query.
  const auto queries_before = server->log().entries().size();
  auto other = key(group, Jid("15550100002", JidServer::Pn), false);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->participant, "15550100002@s.whatsapp.net");
  auto direct = key(Jid(kContact, JidServer::Pn), std::nullopt, true);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->participant, std::nullopt);
  const auto log = server->log().entries();
  for (std::size_t i = queries_before; i < log.size(); ++i) {
    const auto& e = log[i];
    EXPECT_FALSE(e.kind == cs::LogEntry::Kind::Received && e.node && e.node->attr_text("xmlns") == "w:g2");
  }
  auto unknown = key(Jid("120363000999", JidServer::Group), std::nullopt, true);
  EXPECT_FALSE(unknown);
}

TEST_F(SendWire, AStatusReactionGoesToTheAuthorsDevicesAddressedToTheStatusBroadcast) {
  online();
  add_contact(kContact);
  auto m = std::make_shared<Message>();
  auto& reaction = m->reaction_message.emplace();
  auto& key = reaction.key.emplace();
  key.remote_jid = "status@broadcast";
  key.id = "3EB0STATUS01";
  key.participant = kContact + "@s.whatsapp.net";
  reaction.text = "\xF0\x9F\x91\x8D";
  auto sent = send(OutgoingMessage(Jid("status", JidServer::Broadcast), m));
  ASSERT_TRUE(sent) << sent.error().message();
  auto stanza = on_wire(sent->message_id);
  ASSERT_TRUE(stanza);
  EXPECT_EQ(stanza->attr_text("to"), "status@broadcast");
  std::lock_guard lock(fanout.mutex);
  ASSERT_FALSE(fanout.inputs.empty());
  const auto& devices = fanout.inputs.back().devices;
  ASSERT_FALSE(devices.empty());
  for (const auto& d : devices) EXPECT_TRUE(d.user.view() == kContact || d.user.view() == "15551230000") << d.to_string();
  EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [](const Jid& d) { return d.user.view() == kContact; }));
}

TEST_F(SendWire, AnUnpinStillCarriesItsZeroDurationAndTheKeyAsGiven) {
  online();
  add_contact(kContact);
  message_schema::MessageKey target;
  target.remote_jid = kContact + "@s.whatsapp.net";
  target.from_me = false;
  target.id = "3EB0PINNED";
  auto sent = get(send_pin_message(*client, Jid(kContact, JidServer::Pn), target, 2, 0, fanout.path()));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(on_wire(sent->message_id));
  std::lock_guard lock(fanout.mutex);
  ASSERT_FALSE(fanout.inputs.empty());
  const Message& m = *fanout.inputs.back().message;
  ASSERT_TRUE(m.pin_message_63);
  ASSERT_TRUE(m.pin_message_63->key);
  EXPECT_EQ(m.pin_message_63->key->from_me, false);
  EXPECT_EQ(m.pin_message_63->key->id, "3EB0PINNED");
  EXPECT_EQ(m.pin_message_63->pin_type, 2);
  EXPECT_GT(m.pin_message_63->field3.value_or(0), 0);
  ASSERT_TRUE(m.message_context_info);
  EXPECT_EQ(m.message_context_info->duration_seconds, 0u);
}

TEST(RepairWindow, MinutesBelowOneGiveFiveMinutesAndLargeValuesSaturate) {
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const struct {
    std::optional<std::string> value;
    nanoseconds window;
  } cases[] = {
      {std::nullopt, minutes(5)},
      {"0", seconds(300)},
      {"-3", seconds(300)},
      {"5", minutes(5)},
      {"10", minutes(10)},
      {"not a number", minutes(5)},
      {"+7", minutes(7)},
      {"99999999999999999999999", minutes(5)},  // no 64-bit integer: the default
      {"153722867", minutes(153722867)},
      {"153722868", nanoseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_window(c.value), c.window) << c.value.value_or("(none)");
}

TEST_F(SendWire, ADirectChatsMismatchDropsBothUsersDeviceListsForTheNextSend) {
  online();
  add_contact(kContact);
  const auto asks_for_contact = [&] {
    std::size_t n = 0;
    for (const auto& query : directory->asked())
      n += static_cast<std::size_t>(std::count(query.begin(), query.end(), kContact + "@s.whatsapp.net"));
    return n;
  };
  ASSERT_TRUE(send(OutgoingMessage(Jid(kContact, JidServer::Pn), text("one"))));
  ASSERT_TRUE(send(OutgoingMessage(Jid(kContact, JidServer::Pn), text("two"))));
  const auto before = asks_for_contact();
  ASSERT_GE(before, 1u);  // the second send used the list it had

  client::PhashRepair repair;
  repair.check = client::PhashCheck{"2:ours0000", std::nullopt, nullptr, kContact + "@s.whatsapp.net"};
  repair.server_phash = "2:theirs00";
  repair.generation = client->lifecycle().generation_cell()->load();
  ASSERT_TRUE(run(handle_phash_mismatch(client, std::move(repair), std::make_shared<GroupRefreshRegistry>())));
  ASSERT_TRUE(send(OutgoingMessage(Jid(kContact, JidServer::Pn), text("three"))));
  EXPECT_EQ(asks_for_contact(), before + 1);
}

}  // namespace
}  // namespace orvalis::send::wire_test
