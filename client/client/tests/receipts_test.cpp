// The receipts the client builds for received messages: delivery receipts (and whether one is due), read and
// played receipts, and the stand-in stanza a transport acknowledgement is derived from.
#include "internal/receipts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/client_impl.h"
#include "ops_fixture.h"
#include "orvalis/client/node_waiters.h"
#include "zadazi/binary/decoder.h"

namespace orvalis::client {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::Node;
using zadazi::stanza::MessageCategory;
using zadazi::stanza::MessageInfo;
using Attrs = std::vector<std::pair<std::string, std::string>>;

Jid jid(std::string_view text) {
  auto j = zadazi::binary::parse_jid(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Jid());
}

// Attribute keys and texts in order (addresses in their text form).
Attrs attrs_of(const Node& node) {
  Attrs out;
  for (const auto& a : node.attrs) out.emplace_back(std::string(a.key.view()), std::string(a.value.as_str().view()));
  return out;
}

MessageInfo envelope(std::string_view chat, std::string_view sender) {
  MessageInfo m;
  m.id = zadazi::base::SmallString("3EB0A1");
  m.chat = jid(chat);
  m.sender = jid(sender);
  m.is_group =
      m.chat.server == zadazi::binary::JidServer::Group || m.chat.server == zadazi::binary::JidServer::Broadcast;
  return m;
}

MessageInfo own_to(std::string_view recipient) {
  MessageInfo m = envelope(recipient, "15550001111:2@s.whatsapp.net");
  m.chat = jid(recipient).to_non_ad();
  m.is_from_me = true;
  m.recipient = jid(recipient);
  return m;
}

TEST(DeliveryReceiptNode, AttributesByMessageKind) {
  MessageInfo group_status = envelope("1203@g.us", "1444:3@s.whatsapp.net");
  group_status.meta_info.get_or_emplace().is_group_status = true;
  MessageInfo peer = envelope("15550001111@s.whatsapp.net", "15550001111:4@s.whatsapp.net");
  peer.is_from_me = true;
  peer.category = MessageCategory::parse("peer");
  peer.recipient = jid("15550001111@s.whatsapp.net");
  struct Case {
    std::string name;
    MessageInfo info;
    bool available;
    Attrs expected;
  } cases[] = {
      {"contact while available",
       envelope("1444@s.whatsapp.net", "1444:3@s.whatsapp.net"),
       true,
       {{"to", "1444:3@s.whatsapp.net"}}},
      {"contact while unavailable",
       envelope("1444@s.whatsapp.net", "1444:3@s.whatsapp.net"),
       false,
       {{"to", "1444:3@s.whatsapp.net"}, {"type", "inactive"}}},
      {"group member",
       envelope("1203@g.us", "80002:1@lid"),
       true,
       {{"to", "1203@g.us"}, {"participant", "80002:1@lid"}}},
      {"status update while unavailable",
       envelope("status@broadcast", "1444:3@s.whatsapp.net"),
       false,
       {{"to", "status@broadcast"}, {"participant", "1444:3@s.whatsapp.net"}, {"class", "status"}}},
      {"group status",
       group_status,
       false,
       {{"to", "1203@g.us"}, {"participant", "1444:3@s.whatsapp.net"}, {"class", "status"}}},
      {"own message from the phone",
       own_to("1444:5@s.whatsapp.net"),
       false,
       {{"to", "15550001111:2@s.whatsapp.net"}, {"type", "sender"}, {"recipient", "1444@s.whatsapp.net"}}},
      {"peer message", peer, false, {{"to", "15550001111:4@s.whatsapp.net"}, {"type", "peer_msg"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Node node = delivery_receipt_node(c.info, c.available);
    EXPECT_EQ(node.tag.view(), "receipt");
    EXPECT_EQ(attrs_of(node), c.expected);
    EXPECT_FALSE(node.has_content());
  }
}

TEST(DeliveryReceiptFor, WhichMessagesGetOne) {
  testing::OpsRig rig;
  MessageInfo newsletter = envelope("1200@newsletter", "1200@newsletter");
  MessageInfo no_id = envelope("1444@s.whatsapp.net", "1444@s.whatsapp.net");
  no_id.id = zadazi::base::SmallString();
  MessageInfo own_group = envelope("1203@g.us", "15550001111:2@s.whatsapp.net");
  own_group.is_from_me = true;
  own_group.recipient = jid("1444@s.whatsapp.net");
  MessageInfo own_status = own_to("status@broadcast");
  MessageInfo own_no_recipient = own_to("1444@s.whatsapp.net");
  own_no_recipient.recipient.reset();
  MessageInfo peer_in_group = own_group;
  peer_in_group.category = MessageCategory::parse("peer");
  struct Case {
    std::string name;
    MessageInfo info;
    bool due;
  } cases[] = {
      {"contact", envelope("1444@s.whatsapp.net", "1444@s.whatsapp.net"), true},
      {"group member", envelope("1203@g.us", "1444@s.whatsapp.net"), true},
      {"newsletter", newsletter, false},
      {"empty id", no_id, false},
      {"own message in a group", own_group, false},
      {"own status update", own_status, false},
      {"own message without recipient", own_no_recipient, false},
      {"own one-to-one message", own_to("1444@s.whatsapp.net"), true},
      {"peer message", peer_in_group, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = delivery_receipt_for(*rig.client, c.info);
    ASSERT_EQ(node.has_value(), c.due);
    if (!node) continue;
    const auto* id = node->attr("id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->text_view(), "3EB0A1");
    EXPECT_EQ(node->attrs[node->attrs.size() - 1].key.view(), "id");  // added last
  }
}

TEST(BuildDeliveryReceipt, FollowsThePresenceFlagAndServesSentWaiters) {
  testing::OpsRig rig;
  const MessageInfo info = envelope("1444@s.whatsapp.net", "1444:3@s.whatsapp.net");
  auto waiter = rig.client->routing().sent_nodes.add(NodeFilter{"receipt", {}});

  auto decoded_type = [&](bool available) -> std::optional<std::string> {
    rig.client->impl().presence_available.store(available ? 1 : 0);
    auto frame = build_delivery_receipt(*rig.client, info);
    EXPECT_TRUE(frame.has_value());
    if (!frame) return "no frame";
    EXPECT_EQ((*frame)[0], 0);  // uncompressed
    auto node = zadazi::binary::unmarshal_node(std::span<const std::uint8_t>(*frame).subspan(1));
    EXPECT_TRUE(node.has_value());
    if (!node) return "undecodable";
    EXPECT_EQ(node->attr_string("id"), zadazi::base::SmallString("3EB0A1"));
    auto type = node->attr_string("type");
    return type ? std::optional<std::string>(std::string(type->view())) : std::nullopt;
  };
  EXPECT_EQ(decoded_type(false), "inactive");
  EXPECT_EQ(decoded_type(true), std::nullopt);

  auto seen = waiter.try_receive();
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ((**seen)->attr_string_owned("type"), zadazi::base::SmallString("inactive"));

  MessageInfo newsletter = envelope("1200@newsletter", "1200@newsletter");
  EXPECT_FALSE(build_delivery_receipt(*rig.client, newsletter).has_value());
}

TEST(ReadAndPlayedReceipts, TypesParticipantsAndIdLists) {
  const std::vector<std::string> three = {"A", "B", "C"};
  const std::vector<std::string> one = {"A"};
  const std::optional<Jid> member = jid("1444:3@s.whatsapp.net");
  const std::optional<Jid> peer_pn = jid("1444@s.whatsapp.net");
  struct Case {
    std::string name;
    std::function<Node()> build;
    Attrs expected;
    std::vector<std::string> listed;
  } cases[] = {
      {"read, one-to-one, self, three ids",
       [&] { return build_read_receipt(jid("1444@s.whatsapp.net"), std::nullopt, three, "1700", std::nullopt, true); },
       {{"to", "1444@s.whatsapp.net"}, {"type", "read-self"}, {"id", "A"}, {"t", "1700"}},
       {"B", "C"}},
      {"read, one-to-one, not self",
       [&] { return build_read_receipt(jid("1444@s.whatsapp.net"), std::nullopt, one, "1700", std::nullopt, false); },
       {{"to", "1444@s.whatsapp.net"}, {"type", "read"}, {"id", "A"}, {"t", "1700"}},
       {}},
      {"read, group, self",
       [&] { return build_read_receipt(jid("1203@g.us"), member, one, "1700", std::nullopt, true); },
       {{"to", "1203@g.us"}, {"type", "read"}, {"id", "A"}, {"t", "1700"}, {"participant", "1444:3@s.whatsapp.net"}},
       {}},
      {"read, newsletter, not self",
       [&] { return build_read_receipt(jid("1200@newsletter"), std::nullopt, one, "9", std::nullopt, false); },
       {{"to", "1200@newsletter"}, {"type", "read-self"}, {"id", "A"}, {"t", "9"}},
       {}},
      {"read, status",
       [&] { return build_read_receipt(jid("status@broadcast"), member, one, "9", peer_pn, true); },
       {{"to", "status@broadcast"},
        {"type", "read"},
        {"id", "A"},
        {"t", "9"},
        {"participant", "1444:3@s.whatsapp.net"},
        {"class", "status"},
        {"peer_participant_pn", "1444@s.whatsapp.net"}},
       {}},
      {"read, one-to-one, peer address is only for status",
       [&] { return build_read_receipt(jid("1444@s.whatsapp.net"), std::nullopt, one, "9", peer_pn, false); },
       {{"to", "1444@s.whatsapp.net"}, {"type", "read"}, {"id", "A"}, {"t", "9"}},
       {}},
      {"played, one-to-one with a participant given",
       [&] { return build_played_receipt(jid("1444@s.whatsapp.net"), member, three, "5", false); },
       {{"to", "1444@s.whatsapp.net"}, {"type", "played"}, {"id", "A"}, {"t", "5"}},
       {"B", "C"}},
      {"played, one-to-one, self",
       [&] { return build_played_receipt(jid("1444@s.whatsapp.net"), std::nullopt, one, "5", true); },
       {{"to", "1444@s.whatsapp.net"}, {"type", "played-self"}, {"id", "A"}, {"t", "5"}},
       {}},
      {"played, status with a participant",
       [&] { return build_played_receipt(jid("status@broadcast"), member, one, "5", true); },
       {{"to", "status@broadcast"},
        {"type", "played"},
        {"id", "A"},
        {"t", "5"},
        {"participant", "1444:3@s.whatsapp.net"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Node node = c.build();
    EXPECT_EQ(node.tag.view(), "receipt");
    EXPECT_EQ(attrs_of(node), c.expected);
    std::vector<std::string> listed;
    if (const auto* children = node.children()) {
      ASSERT_EQ(children->size(), 1u);
      const Node& list = children->front();
      EXPECT_EQ(list.tag.view(), "list");
      ASSERT_NE(list.children(), nullptr);
      for (const Node& item : *list.children()) {
        EXPECT_EQ(item.tag.view(), "item");
        EXPECT_EQ(item.attrs.size(), 1u);
        listed.emplace_back(item.attr("id")->text_view());
      }
    }
    EXPECT_EQ(listed, c.listed);
  }
}

TEST(MessageAckStanza, StandsInForTheReceivedStanza) {
  MessageInfo status = envelope("status@broadcast", "1444:3@s.whatsapp.net");
  status.is_status = true;
  status.message_type = zadazi::stanza::MessageType::parse("media");
  MessageInfo direct = envelope("1444@s.whatsapp.net", "1444:3@s.whatsapp.net");
  direct.message_type = zadazi::stanza::MessageType::parse("text");
  MessageInfo group = envelope("1203@g.us", "80002:1@lid");
  MessageInfo own = own_to("1444:5@s.whatsapp.net");
  struct Case {
    std::string name;
    MessageInfo info;
    std::optional<Jid> recipient;
    std::string tag;
    Attrs expected;
  } cases[] = {
      {"status",
       status,
       std::nullopt,
       "status",
       {{"id", "3EB0A1"}, {"from", "status@broadcast"}, {"type", "media"}, {"participant", "1444:3@s.whatsapp.net"}}},
      {"direct message", direct, std::nullopt, "message", {{"id", "3EB0A1"}, {"from", "1444:3@s.whatsapp.net"}}},
      {"group",
       group,
       std::nullopt,
       "message",
       {{"id", "3EB0A1"}, {"from", "1203@g.us"}, {"participant", "80002:1@lid"}}},
      {"own message keeps its recipient",
       own,
       std::nullopt,
       "message",
       {{"id", "3EB0A1"}, {"from", "15550001111:2@s.whatsapp.net"}, {"recipient", "1444:5@s.whatsapp.net"}}},
      {"a given recipient wins",
       own,
       jid("80002@lid"),
       "message",
       {{"id", "3EB0A1"}, {"from", "15550001111:2@s.whatsapp.net"}, {"recipient", "80002@lid"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Node node = message_ack_stanza(c.info, c.recipient);
    EXPECT_EQ(node.tag.view(), c.tag);
    EXPECT_EQ(attrs_of(node), c.expected);
  }
}

}  // namespace
}  // namespace orvalis::client
