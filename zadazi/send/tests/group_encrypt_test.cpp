// The group encryption end to end: every member device decrypts the pairwise distribution copy, installs the
// sender key from it and decrypts the one sender-key message; the stanza carries the participant hash of the
// devices as sent and the addressing mode.
#include "zadazi/send/group_encrypt.h"

#include <gtest/gtest.h>

#include "fanout_fixture.h"
#include "message_schema/message.schema.h"
#include "zadazi/send/participant_hash.h"

namespace zadazi::send {
namespace {

using binary::Jid;
using binary::JidServer;
using testing::Peer;
using testing::text_message;

struct GroupWorld : testing::World {
  group_routing::GroupRoutingInfo routing;
  Jid group{"120363", JidServer::Group};

  GroupWorld(std::size_t members, std::uint16_t devices) : World(Jid("111", JidServer::Pn, 0, 2), std::nullopt, 300) {
    routing.participants.push_back(account.own_pn.to_non_ad());
    for (std::size_t m = 0; m < members; ++m) {
      const std::string user = std::to_string(5000 + m);
      routing.participants.push_back(Jid(user, JidServer::Pn));
      for (std::uint16_t d = 0; d < devices; ++d)
        context.user_devices[user].push_back(add(Jid(user, JidServer::Pn, 0, d)).jid);
    }
    context.user_devices["111"] = {Jid("111", JidServer::Pn, 0, 0), account.own_pn};  // the phone and this device
    add(Jid("111", JidServer::Pn, 0, 0));
  }

  std::expected<GroupEncryptOutput, base::DynError> send(GroupEncryptRequest r) {
    auto out = rt.run(encrypt_group_message(rt, context, account.stores, std::move(r)));
    if (!out) return std::unexpected(base::make_error("group encryption did not finish"));
    return std::move(*out);
  }
  GroupEncryptRequest request(const message_schema::Message& m) {
    return GroupEncryptRequest{.routing = routing,
                               .own_pn = account.own_pn,
                               .chat = group,
                               .message = m,
                               .id = "3EB0BB",
                               .resolve_from_participants = true};
  }
};

// The member's view: the distribution from its <to> copy (when there is one), then the skmsg.
std::expected<std::string, std::string> member_reads(Peer& peer, const Jid& sender, const GroupEncryptOutput& out,
                                                     const std::string& group_text) {
  const std::string name = group_text + ":" + std::string(session_address_of(sender).text());
  for (const auto& e : testing::to_entries(out.node)) {
    if (!binary::JidEqual{}(e.device, peer.jid)) continue;
    auto padded = peer.decrypt(sender, e.type, e.bytes);
    if (!padded) return std::unexpected("pairwise: " + padded.error());
    auto plain = testing::unpad(*padded);
    if (!plain) return std::unexpected("distribution padding");
    auto m = message_schema::Message::decode(*plain);
    if (!m || !m->field2 || !m->field2->field2) return std::unexpected("no distribution message");
    if (m->field2->field1 != group_text) return std::unexpected("distribution names " + m->field2->field1.value_or(""));
    const auto& skdm = *m->field2->field2;
    if (auto applied = peer.sender_keys[name].process_distribution(
            std::span(reinterpret_cast<const std::uint8_t*>(skdm.data()), skdm.size()));
        !applied)
      return std::unexpected("distribution: " + applied.error().message());
  }
  const binary::Node* enc = out.node.child_by_tag("enc");
  if (enc == nullptr || enc->bytes() == nullptr) return std::unexpected("no skmsg");
  if (testing::attr(*enc, "type") != "skmsg") return std::unexpected("enc type");
  auto padded = libsignal::engine::group_decrypt(peer.sender_keys[name], *enc->bytes(), name);
  if (!padded) return std::unexpected("skmsg: " + padded.error().message());
  auto plain = testing::unpad(*padded);
  if (!plain) return std::unexpected("skmsg padding");
  auto m = message_schema::Message::decode(*plain);
  if (!m || !m->text) return std::unexpected("no text");
  return *m->text;
}

TEST(GroupEncryptTest, EveryMemberDeviceReadsTheMessage) {
  GroupWorld w(4, 3);
  for (const std::string text : {"first", "second"}) {
    const auto m = text_message(text);
    auto out = w.send(w.request(m));
    ASSERT_TRUE(out.has_value()) << out.error().alternate();
    // Every member device and the own phone, not this device.
    const auto entries = testing::to_entries(out->node);
    EXPECT_EQ(entries.size(), 13u);
    for (auto& peer : w.peers) {
      auto read = member_reads(*peer, w.account.own_pn, *out, "120363@g.us");
      ASSERT_TRUE(read.has_value()) << peer->jid.to_string() << ": " << read.error();
      EXPECT_EQ(*read, text);
    }
    std::vector<Jid> targets;
    for (auto& p : w.peers) targets.push_back(p->jid);
    EXPECT_EQ(testing::attr(out->node, "phash"),
              *participant_hash(collect_resolved_device_jids(targets, w.account.own_pn)));
    EXPECT_EQ(testing::attr(out->node, "addressing_mode"), "pn");
    EXPECT_EQ(out->tracked_targets.size(), 13u);
    EXPECT_TRUE(out->stale_device_users.empty());
  }
}

TEST(GroupEncryptTest, EmptyTargetsSendNoDistribution) {
  GroupWorld w(1, 1);
  const auto m = text_message("x");
  // No key yet and nobody to distribute to: the sender key is missing.
  auto r = w.request(m);
  r.targets = std::vector<Jid>{};
  auto out = w.send(std::move(r));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "group encrypt failed");
  // Required distribution without targets is refused before anything is done.
  auto required = w.request(m);
  required.targets = std::vector<Jid>{};
  required.distribution_required = true;
  auto refused = w.send(std::move(required));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "required sender-key distribution has no targets");
}

TEST(GroupEncryptTest, WholeFetch406MarksEveryTargetUserStale) {
  GroupWorld w(2, 1);
  w.context.fetch_error = 406;
  const auto m = text_message("x");
  auto out = w.send(w.request(m));
  ASSERT_TRUE(out.has_value()) << out.error().alternate();
  EXPECT_EQ(out->node.child_by_tag("participants"), nullptr);
  EXPECT_NE(out->node.child_by_tag("enc"), nullptr);
  std::vector<std::string> users = out->stale_device_users;
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"111", "5000", "5001"}));
  EXPECT_EQ(w.context.counters[static_cast<std::uint16_t>(SendCounterKind::PrekeyFetchRejected)], 3u);
}

}  // namespace
}  // namespace zadazi::send
