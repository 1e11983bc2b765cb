#include "orvalis/routing/stanza_response.h"

#include <gtest/gtest.h>

#include "zadazi/binary/decoder.h"

namespace orvalis::client {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using Attrs = std::vector<std::pair<std::string, std::string>>;

const Jid kOwnDevice("15550001", JidServer::Pn, 0, 7);

Node stanza(std::string tag, Attrs attrs) { return NodeBuilder(tag).attrs(std::move(attrs)).build(); }

// The encoded acknowledgement's attributes as texts, in order.
Attrs decoded(const zadazi::base::Bytes& frame) {
  EXPECT_GE(frame.size(), 2u);
  EXPECT_EQ(frame[0], 0);
  auto node = zadazi::binary::unmarshal_node(frame.span().subspan(1));
  EXPECT_TRUE(node.has_value());
  Attrs out;
  if (!node) return out;
  EXPECT_EQ(node->tag.view(), "ack");
  EXPECT_FALSE(node->has_content());
  for (const auto& a : node->attrs) out.emplace_back(std::string(a.key.view()), std::string(a.value.as_str().view()));
  return out;
}

TEST(TransportAckTest, AttributesInOrder) {
  struct Case {
    const char* name;
    Node node;
    bool receipt_participant;
    Attrs expected;
  };
  const Case cases[] = {
      {"receipt with participant equal to from",
       stanza("receipt",
              {{"id", "R1"}, {"from", "1@s.whatsapp.net"}, {"participant", "1@s.whatsapp.net"}, {"type", "read"}}),
       true,
       {{"class", "receipt"}, {"id", "R1"}, {"to", "1@s.whatsapp.net"}, {"type", "read"}}},
      {"the undecryptable path keeps it",
       stanza("receipt", {{"id", "R1"}, {"from", "1@s.whatsapp.net"}, {"participant", "1@s.whatsapp.net"}}),
       false,
       {{"class", "receipt"}, {"id", "R1"}, {"to", "1@s.whatsapp.net"}, {"participant", "1@s.whatsapp.net"}}},
      {"group receipt with another participant",
       stanza("receipt", {{"id", "R2"},
                          {"from", "1-2@g.us"},
                          {"participant", "3@s.whatsapp.net"},
                          {"recipient", "4@s.whatsapp.net"}}),
       true,
       {{"class", "receipt"},
        {"id", "R2"},
        {"to", "1-2@g.us"},
        {"participant", "3@s.whatsapp.net"},
        {"recipient", "4@s.whatsapp.net"}}},
      {"encrypt notification loses its type",
       stanza("notification", {{"id", "N1"}, {"from", "s.whatsapp.net"}, {"type", "encrypt"}}),
       true,
       {{"class", "notification"}, {"id", "N1"}, {"to", "s.whatsapp.net"}}},
      {"other notification keeps it",
       stanza("notification", {{"id", "N2"}, {"from", "s.whatsapp.net"}, {"type", "devices"}}),
       true,
       {{"class", "notification"}, {"id", "N2"}, {"to", "s.whatsapp.net"}, {"type", "devices"}}},
      {"status carries the own device",
       stanza("message", {{"id", "M1"}, {"from", "status@broadcast"}, {"participant", "9@s.whatsapp.net"}}),
       true,
       {{"class", "message"},
        {"id", "M1"},
        {"to", "status@broadcast"},
        {"from", "15550001:7@s.whatsapp.net"},
        {"participant", "9@s.whatsapp.net"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = encode_transport_ack(c.node, kOwnDevice, c.receipt_participant);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    EXPECT_EQ(decoded(*frame), c.expected);
  }
}

TEST(TransportAckTest, RefusesWhatItCannotAddress) {
  struct Case {
    Node node;
    std::optional<Jid> own;
    std::string message;
  };
  const Case cases[] = {
      {stanza("receipt", {{"from", "1@s.whatsapp.net"}}), kOwnDevice, "stanza is missing required 'id' attribute"},
      {stanza("receipt", {{"id", ""}, {"from", "1@s.whatsapp.net"}}), kOwnDevice,
       "stanza is missing required 'id' attribute"},
      {stanza("receipt", {{"id", "1"}, {"from", ""}}), kOwnDevice, "stanza is missing required 'from' attribute"},
      {stanza("message", {{"id", "1"}, {"from", "status@broadcast"}}), std::nullopt,
       "the local device identity is unavailable"},
  };
  for (const auto& c : cases) {
    auto frame = encode_transport_ack(c.node, c.own, true);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().message(), c.message);
  }
  // A receipt needs no own address.
  EXPECT_TRUE(encode_transport_ack(stanza("receipt", {{"id", "1"}, {"from", "1@s.whatsapp.net"}}), std::nullopt, true));
}

TEST(TransportAckTest, ParticipantComparison) {
  using zadazi::binary::NodeValue;
  const auto jid = [](JidServer s, std::uint8_t agent, std::uint16_t device) {
    return NodeValue::jid(Jid("12", s, agent, device));
  };
  EXPECT_TRUE(same_participant(NodeValue::text("a"), NodeValue::text("a")));
  EXPECT_FALSE(same_participant(NodeValue::text("12@s.whatsapp.net"), jid(JidServer::Pn, 0, 0)));
  EXPECT_TRUE(same_participant(jid(JidServer::Lid, 1, 2), jid(JidServer::Lid, 3, 2)));  // agent not kept
  EXPECT_FALSE(same_participant(jid(JidServer::Group, 1, 2), jid(JidServer::Group, 3, 2)));
  EXPECT_FALSE(same_participant(jid(JidServer::Pn, 0, 1), jid(JidServer::Pn, 0, 2)));
}

Attrs attrs_of(const Node& n) {
  Attrs out;
  for (const auto& a : n.attrs) out.emplace_back(std::string(a.key.view()), std::string(a.value.as_str().view()));
  return out;
}

TEST(StanzaNackTest, ReceiptNackInAttributeOrder) {
  const Jid own("15550001", JidServer::Pn);
  auto nack = build_stanza_nack(stanza("receipt", {{"type", "read"}, {"from", "Y@s.whatsapp.net"}, {"id", "X"}}), own,
                                {.reason = NackReason::Kind::DBOperationFailed});
  ASSERT_TRUE(nack.has_value());
  EXPECT_EQ(attrs_of(*nack), (Attrs{{"class", "receipt"},
                                    {"id", "X"},
                                    {"from", "15550001@s.whatsapp.net"},
                                    {"to", "Y@s.whatsapp.net"},
                                    {"error", "552"},
                                    {"type", "read"}}));
  EXPECT_FALSE(nack->has_content());
}

TEST(StanzaNackTest, CodesClassesAndFailures) {
  const Jid own("15550001", JidServer::Pn);
  const Node message = stanza("message", {{"id", "X"}, {"from", "Y@s.whatsapp.net"}, {"participant", "Z@lid"}});
  const Node iq = stanza("iq", {{"id", "X"}, {"from", "s.whatsapp.net"}});
  struct Case {
    const char* name;
    const Node* node;
    std::optional<Jid> own;
    NackRequest request;
    std::string error_or_code;
  };
  const Case cases[] = {
      {"unknown carries its code", &message, own, {.reason = NackReason::unknown(499)}, "499"},
      {"unsupported message", &message, own, {.reason = NackReason::Kind::UnsupportedMessage}, "415"},
      {"iq refused", &iq, own, {.reason = NackReason::Kind::ParsingError}, "the stanza class does not support this response"},
      {"iq as unrecognised", &iq, own, {.reason = NackReason::Kind::UnrecognizedStanza}, "488"},
      {"before pairing",
       &message,
       std::nullopt,
       {.reason = NackReason::Kind::ParsingError},
       "the local device identity is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nack = build_stanza_nack(*c.node, c.own, c.request);
    if (nack) {
      EXPECT_EQ(nack->attr("error")->as_str().view(), c.error_or_code);
    } else {
      EXPECT_EQ(nack.error().message(), c.error_or_code);
    }
  }
  auto no_id = build_stanza_nack(stanza("message", {{"id", ""}, {"from", "Y@s.whatsapp.net"}}), own, {});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "stanza is missing required 'id' attribute");

  auto with_meta = build_stanza_nack(
      message, own, {.reason = NackReason::Kind::InvalidProtobuf, .include_failure_reason = true, .failure_reason = 3});
  ASSERT_TRUE(with_meta);
  ASSERT_NE(with_meta->children(), nullptr);
  ASSERT_EQ(with_meta->children()->size(), 1u);
  EXPECT_EQ(with_meta->children()->at(0).tag.view(), "meta");
  EXPECT_EQ(with_meta->children()->at(0).attr("failure_reason")->as_str().view(), "3");
  auto without = build_stanza_nack(message, own, {.reason = NackReason::Kind::InvalidProtobuf, .failure_reason = 3});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->has_content());
  EXPECT_EQ(without->attr("participant")->as_str().view(), "Z@lid");
}

}  // namespace
}  // namespace orvalis::client
