#include "orvalis/send/outgoing_stanza.h"

#include <gtest/gtest.h>

#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"

namespace orvalis::send::stanza_test {
namespace {

using message_schema::Message;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;

std::vector<std::string> keys(const Node& n) {
  std::vector<std::string> out;
  for (const auto& a : n.attrs) out.emplace_back(a.key.view());
  return out;
}
std::string attr(const Node& n, std::string_view key) {
  auto v = n.attr_string_owned(key);
  return v ? std::string(v->view()) : std::string("<none>");
}
std::vector<std::string> child_tags(const Node& n) {
  std::vector<std::string> out;
  if (n.children())
    for (const auto& c : *n.children()) out.emplace_back(c.tag.view());
  return out;
}

TEST(ChannelStanza, PlaintextThenMetaThenCallerChildren) {
  const Jid channel("120363999", JidServer::Newsletter);
  Message m;
  m.text = "hello";
  std::vector<Node> extra;
  extra.emplace_back("meta");
  auto stanza = build_channel_stanza(channel, "text", "3EB0AA", m, std::move(extra));
  EXPECT_EQ(stanza.tag.view(), "message");
  EXPECT_EQ(keys(stanza), (std::vector<std::string>{"to", "type", "id"}));
  EXPECT_EQ(attr(stanza, "to"), "120363999@newsletter");
  ASSERT_TRUE(stanza.children());
  const Node& plaintext = (*stanza.children())[0];
  EXPECT_EQ(plaintext.tag.view(), "plaintext");
  EXPECT_FALSE(plaintext.attr("mediatype"));
  ASSERT_TRUE(plaintext.bytes());
  auto decoded = Message::decode(*plaintext.bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->text, "hello");
  EXPECT_EQ(child_tags(stanza).back(), "meta");
}

TEST(ChannelStanza, ContentTypeByTheSubMessagesType) {
  Message pin;
  pin.pin_message.emplace().pin_type = message_schema::PinMessage::FIELD2_2;
  EXPECT_EQ(channel_content_type(pin), "image");
  Message other;
  other.pin_message.emplace().pin_type = message_schema::PinMessage::FIELD2_1;
  EXPECT_EQ(channel_content_type(other), "text");
  EXPECT_EQ(channel_content_type(Message{}), std::nullopt);
}

TEST(PeerStanza, PriorityByThePdoRequestType) {
  struct Row {
    std::optional<int> pdo_type;
    std::string push_priority;
    bool privacy_sensitive;
  };
  const Row rows[] = {
      {std::nullopt, "high", false}, {1, "high", false},       {2, "high_force", false}, {3, "high_force", true},
      {4, "high_force", false},      {9, "high_force", false}, {5, "high", false}};
  const Jid device("15551230000", JidServer::Pn, 0, 3);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pdo_type ? std::to_string(*r.pdo_type) : "none");
    Message m;
    if (r.pdo_type) {
      auto& control = m.protocol_message.emplace();
      control.type = message_schema::ControlMessage::PDO_REQUEST;
      control.pdo_request.emplace().kind = static_cast<message_schema::PdoRequest::PdoRequestKind>(*r.pdo_type);
    }
    auto stanza =
        build_peer_stanza(device, "3EB0", PeerCopy{"pkmsg", {1, 2, 3}, std::vector<std::uint8_t>{9}}, peer_priority(m));
    std::vector<std::string> expected{"to", "id", "type", "category", "push_priority"};
    if (r.privacy_sensitive) expected.emplace_back("privacy_sensitive");
    EXPECT_EQ(keys(stanza), expected);
    EXPECT_EQ(attr(stanza, "to"), "15551230000:3@s.whatsapp.net");
    EXPECT_EQ(attr(stanza, "type"), "text");
    EXPECT_EQ(attr(stanza, "category"), "peer");
    EXPECT_EQ(attr(stanza, "push_priority"), r.push_priority);
    EXPECT_EQ(child_tags(stanza), (std::vector<std::string>{"meta", "enc", "device-identity"}));
    EXPECT_EQ(attr((*stanza.children())[0], "appdata"), "default");
    EXPECT_EQ(attr((*stanza.children())[1], "v"), "2");
    EXPECT_EQ(attr((*stanza.children())[1], "type"), "pkmsg");
  }
}

TEST(FinishStanza, StatusAddressAndForcedTypeKeepTheirPlaces) {
  Node stanza = zadazi::binary::NodeBuilder("message")
                    .attr_jid_core("to", Jid("15551234567", JidServer::Pn))
                    .attr_str_core("id", "X")
                    .attr_str_core("type", "text")
                    .build();
  finish_stanza(stanza, true, MessageStanzaType::Pay);
  EXPECT_EQ(keys(stanza), (std::vector<std::string>{"to", "id", "type"}));
  EXPECT_EQ(attr(stanza, "to"), "status@broadcast");
  EXPECT_EQ(attr(stanza, "type"), "pay");

  Node bare("message");
  finish_stanza(bare, true, MessageStanzaType::Poll);
  EXPECT_EQ(keys(bare), (std::vector<std::string>{"to", "type"}));
  EXPECT_EQ(attr(bare, "type"), "poll");
}

TEST(StanzaTypes, TextsInTheirOrder) {
  const char* texts[] = {"text", "media", "reaction", "poll", "event", "pay"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(stanza_type_text(static_cast<MessageStanzaType>(i)), texts[i]);
}

}  // namespace
}  // namespace orvalis::send::stanza_test
