// The stanzas of a direct fan-out and of a group send as the stand-in's peers read them: marshalled by the
// client's encoder, decoded by the stand-in's own decoder, every copy decrypted by the device it names,
// padding and payload fields read by the stand-in.
#include <gtest/gtest.h>

#include <set>

#include "fanout_fixture.h"
#include "velmora_test/chat_server/fanout_reader.h"
#include "velmora_test/chat_server/signal_peer.h"
#include "velmora_test/chat_server/stanza.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/send/dm_fanout.h"
#include "zadazi/send/group_encrypt.h"

namespace zadazi::send {
namespace {

namespace cs = velmora_test::chat_server;
using binary::Jid;
using binary::JidServer;

cs::Address address_of(const Jid& j) {
  return cs::Address{std::string(j.user.view()), std::string(binary::jid_server_name(j.server)), j.device, 0};
}

keys::PreKeyBundle bundle_of(const cs::DeviceBundle& b) {
  std::optional<keys::OneTimePreKey> one_time;
  if (b.one_time) one_time = keys::OneTimePreKey{b.one_time->first, keys::PublicKey(b.one_time->second)};
  std::vector<std::uint8_t> signature = b.signature;
  return *keys::PreKeyBundle::create(b.registration_id, b.device_id, one_time, b.signed_id,
                                     keys::PublicKey(b.signed_key), std::move(signature), keys::PublicKey(b.identity));
}

// The account's side over in-memory stores; the other devices are the stand-in's peers.
struct StandInWorld {
  testing::Account account{Jid("111", JidServer::Pn, 0, 3), Jid("9111", JidServer::Lid, 0, 3)};
  testing::FakeContext context;
  runtime::TestRuntime rt;
  std::vector<std::unique_ptr<cs::SignalPeer>> peers;
  cs::PeerDirectory directory;
  std::map<std::string, Jid> jids;

  StandInWorld() {
    context.bundle_source = [this](const Jid& d) -> std::optional<keys::PreKeyBundle> {
      const auto found = directory.find(address_of(d).text());
      if (found == directory.end()) return std::nullopt;
      return bundle_of(found->second->public_bundle());
    };
  }
  Jid add(Jid jid) {
    peers.push_back(std::make_unique<cs::SignalPeer>(address_of(jid), 4000 + peers.size()));
    directory[address_of(jid).text()] = peers.back().get();
    return jid;
  }
};

cs::Node on_the_wire(const binary::Node& node) {
  auto frame = binary::marshal_node(node);
  EXPECT_TRUE(frame.has_value());
  auto decoded = cs::decode_stanza(*frame);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
  return std::move(*decoded);
}

TEST(StandInFanoutTest, DirectCopiesReadByEveryDevice) {
  StandInWorld w;
  std::vector<Jid> devices;
  for (std::uint16_t d : {0, 2, 5, 7, 8, 11, 12}) devices.push_back(w.add(Jid("222", JidServer::Pn, 0, d)));
  devices.push_back(w.add(Jid("111", JidServer::Pn, 0, 0)));  // the own phone
  devices.push_back(w.add(Jid("111", JidServer::Pn, 0, 9)));  // another companion
  const cs::Address sender = address_of(w.account.own_pn);
  std::set<std::uint8_t> paddings;
  for (int round = 0; round < 4; ++round) {
    const std::string text = "round " + std::to_string(round);
    DmDevices arranged = dm_recipient_devices(devices, w.account.own_pn, w.account.own_lid);
    const auto message = testing::text_message(text);
    DmFanoutRequest request{.own_pn = w.account.own_pn,
                            .to = Jid("222", JidServer::Pn),
                            .message = message,
                            .id = "3EB0EE",
                            .devices = arranged,
                            .own_lid = w.account.own_lid};
    auto out = w.rt.run(encrypt_dm_fanout(w.rt, w.context, w.account.stores, request));
    ASSERT_TRUE(out && out->has_value()) << (out ? (*out).error().alternate() : "did not finish");
    const cs::Node stanza = on_the_wire((*out)->node);
    EXPECT_EQ(stanza.attr_text("to"), "222@s.whatsapp.net");
    EXPECT_EQ(stanza.attr_text("type"), "text");
    const auto copies = cs::read_copies(stanza, sender, w.directory);
    ASSERT_EQ(copies.size(), devices.size());
    std::set<std::string> reached;
    for (const auto& c : copies) {
      ASSERT_FALSE(c.error.has_value()) << c.device.text() << ": " << *c.error;
      reached.insert(c.device.text());
      paddings.insert(c.padding);
      ASSERT_TRUE(c.secret.has_value()) << c.device.text();
      EXPECT_EQ(*c.secret, std::vector<std::uint8_t>((*out)->message_secret->begin(), (*out)->message_secret->end()));
      if (c.device.user == "222") {
        EXPECT_EQ(c.text, text);
        EXPECT_FALSE(c.sent_to.has_value());
      } else {
        EXPECT_FALSE(c.text.has_value());
        EXPECT_EQ(c.sent_to, "222@s.whatsapp.net");
        EXPECT_EQ(c.envelope_text, text);
        EXPECT_FALSE(c.envelope_has_context);  // the context travels once, beside the envelope
      }
    }
    EXPECT_EQ(reached.size(), devices.size());
    // The device identity goes with pre-key messages only; without an ADV record there is none.
    EXPECT_EQ(stanza.child("device-identity"), nullptr);
    EXPECT_NE(stanza.child("reporting"), nullptr);
  }
  EXPECT_GT(paddings.size(), 1u);  // padding lengths vary
}

TEST(StandInFanoutTest, GroupMessageReadByEveryMemberDevice) {
  StandInWorld w;
  group_routing::GroupRoutingInfo routing;
  routing.participants.push_back(w.account.own_pn.to_non_ad());
  std::vector<cs::Address> all_devices{address_of(w.account.own_pn)};
  for (int m = 0; m < 5; ++m) {
    const std::string user = std::to_string(6000 + m);
    routing.participants.push_back(Jid(user, JidServer::Pn));
    for (std::uint16_t d : {0, 1, 4}) {
      const Jid jid = w.add(Jid(user, JidServer::Pn, 0, d));
      w.context.user_devices[user].push_back(jid);
      all_devices.push_back(address_of(jid));
    }
  }
  w.context.user_devices["111"] = {w.account.own_pn};
  const Jid group("120363099", JidServer::Group);
  const cs::Address sender = address_of(w.account.own_pn);
  for (const std::string text : {"one", "two", "three"}) {
    const auto message = testing::text_message(text);
    GroupEncryptRequest r{.routing = routing,
                          .own_pn = w.account.own_pn,
                          .chat = group,
                          .message = message,
                          .id = "3EB0FF",
                          .resolve_from_participants = text == "one"};
    if (text != "one") r.targets = std::vector<Jid>{};  // the key is held everywhere: no distribution
    auto out = w.rt.run(encrypt_group_message(w.rt, w.context, w.account.stores, std::move(r)));
    ASSERT_TRUE(out && out->has_value()) << (out ? (*out).error().alternate() : "did not finish");
    const cs::Node stanza = on_the_wire((*out)->node);
    EXPECT_EQ(stanza.attr_text("addressing_mode"), "pn");
    if (text == "one") {
      EXPECT_EQ(stanza.attr_text("phash"), cs::participant_hash(all_devices));
      ASSERT_NE(stanza.child("participants"), nullptr);
      EXPECT_EQ(stanza.child("participants")->children()->size(), 15u);
    } else {
      EXPECT_EQ(stanza.child("participants"), nullptr);
    }
    for (const auto& read : cs::read_group_message(stanza, "120363099@g.us", sender, w.directory)) {
      ASSERT_FALSE(read.error.has_value()) << read.device.text() << ": " << *read.error;
      EXPECT_EQ(read.text, text) << read.device.text();
    }
  }
}

}  // namespace
}  // namespace zadazi::send
