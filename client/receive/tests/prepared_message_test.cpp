// Classification of message stanzas: how each is sorted into its enc lists or finished on the spot.
#include "orvalis/receive/prepared_message.h"

#include <gtest/gtest.h>

namespace orvalis::receive {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;

const Jid kOwnPn("15551230000", JidServer::Pn, 0, 7);

Node enc(std::string type, std::vector<std::uint8_t> bytes, std::string count = {}) {
  NodeBuilder b("enc");
  b.attr_str_core("v", "2");
  if (!type.empty()) b.attr_str_core("type", type);
  if (!count.empty()) b.attr_str_core("count", count);
  return b.bytes_content(std::move(bytes)).build();
}

Node message(std::vector<std::pair<std::string, std::string>> attrs, std::vector<Node> children) {
  return NodeBuilder("message").attrs(std::move(attrs)).children(std::move(children)).build();
}

TEST(ClassifyMessage, SortsEncChildrenInOrder) {
  auto stanza = message({{"id", "A1"}, {"from", "1203@g.us"}, {"participant", "1444@s.whatsapp.net"}, {"t", "5"}},
                        {enc("pkmsg", {1}, "2"), enc("skmsg", {2}), enc("msg", {3}, "9"), enc("msmsg", {4}),
                         enc("bogus", {5}), enc("", {6}), enc("msg", {})});
  auto out = classify_message(stanza, kOwnPn, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PreparedMessage>(out));
  const auto& p = std::get<PreparedMessage>(out);
  ASSERT_EQ(p.session_nodes.size(), 2u);
  EXPECT_EQ(p.session_nodes[0].type, EncType::PkMsg);
  EXPECT_EQ(p.session_nodes[1].type, EncType::Msg);
  EXPECT_EQ(p.session_nodes[1].position, 2u);
  ASSERT_EQ(p.group_nodes.size(), 1u);
  ASSERT_EQ(p.secret_nodes.size(), 1u);
  EXPECT_EQ(p.retry_count, kMaxRetryCount);  // 9 is capped
  EXPECT_EQ(p.info->chat, Jid("1203", JidServer::Group));
  EXPECT_EQ(p.sender, Jid("1444", JidServer::Pn));
}

TEST(ClassifyMessage, FinishedOnTheSpot) {
  struct Case {
    const char* name;
    Node stanza;
    Finished::Kind kind;
    NackReason reason = NackReason::Kind::ParsingError;
  } cases[] = {
      {"no id", message({{"from", "1444@s.whatsapp.net"}}, {enc("msg", {1})}), Finished::Kind::Nack},
      {"group without participant", message({{"id", "A"}, {"from", "1203@g.us"}}, {enc("msg", {1})}),
       Finished::Kind::Nack},
      {"only unknown enc types", message({{"id", "A"}, {"from", "1444@s.whatsapp.net"}}, {enc("nope", {1})}),
       Finished::Kind::Ack},
      {"no enc at all", message({{"id", "A"}, {"from", "1444@s.whatsapp.net"}}, {}), Finished::Kind::Drop},
      {"unavailable", message({{"id", "A"}, {"from", "1444@s.whatsapp.net"}}, {Node("unavailable")}),
       Finished::Kind::Ack},
      {"newsletter without content", message({{"id", "A"}, {"from", "120@newsletter"}}, {Node("plaintext")}),
       Finished::Kind::Drop},
      {"newsletter",
       message({{"id", "A"}, {"from", "120@newsletter"}},
               {NodeBuilder("plaintext").bytes_content({0x0a, 0x01, 0x41}).build()}),
       Finished::Kind::Newsletter},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = classify_message(c.stanza, kOwnPn, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Finished>(out));
    const auto& f = std::get<Finished>(out);
    EXPECT_EQ(f.kind, c.kind);
    if (c.kind == Finished::Kind::Nack) {
      EXPECT_EQ(f.reason, c.reason);
    }
  }
}

TEST(ClassifyMessage, HostileSizesAreSkipped) {
  std::vector<std::uint8_t> huge(kMaxEncBytes + 1, 0x33);
  auto stanza = message({{"id", "A"}, {"from", "1444@s.whatsapp.net"}}, {enc("msg", std::move(huge))});
  auto out = classify_message(stanza, kOwnPn, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Finished>(out));
  EXPECT_EQ(std::get<Finished>(out).kind, Finished::Kind::Ack);
}

TEST(ClassifyMessage, DeviceIdentityAndHiddenFailures) {
  NodeBuilder hide("enc");
  hide.attr_str_core("type", "pkmsg").attr_str_core("decrypt-fail", "hide");
  auto stanza =
      message({{"id", "A"}, {"from", "1444:2@s.whatsapp.net"}},
              {hide.bytes_content({1, 2}).build(), NodeBuilder("device-identity").bytes_content({7, 7, 7}).build()});
  auto out = classify_message(stanza, kOwnPn, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PreparedMessage>(out));
  const auto& p = std::get<PreparedMessage>(out);
  EXPECT_FALSE(p.report_failures);
  ASSERT_TRUE(p.device_identity);
  EXPECT_EQ(p.device_identity->size(), 3u);
}

TEST(ClassifyMessage, SkippedChildrenAreNamedWithTheirReason) {
  auto stanza = message({{"id", "A"}, {"from", "1444@s.whatsapp.net"}},
                        {enc("", {1}), enc("bogus", {2}), enc("msg", {}), enc("msg", {3})});
  auto out = classify_message(stanza, kOwnPn, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PreparedMessage>(out));
  const auto& skipped = std::get<PreparedMessage>(out).skipped;
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].reason, EncFailure::MissingType);
  EXPECT_FALSE(skipped[0].type);
  EXPECT_EQ(skipped[1].reason, EncFailure::UnknownType);
  EXPECT_EQ(skipped[1].type, std::optional<std::string>("bogus"));
  EXPECT_EQ(skipped[2].reason, EncFailure::MissingType);
  EXPECT_EQ(skipped[2].position, 2u);
  // Nothing recognised: acknowledged, the skipped child still named.
  auto none = classify_message(message({{"id", "B"}, {"from", "1444@s.whatsapp.net"}}, {enc("nope", {1})}), kOwnPn,
                               std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Finished>(none));
  EXPECT_EQ(std::get<Finished>(none).skipped.size(), 1u);
}

TEST(ClassifyMessage, StatusAndHostedSenders) {
  using K = NackReason::Kind;
  const auto status = [](std::vector<std::pair<std::string, std::string>> attrs, std::vector<Node> children) {
    return NodeBuilder("status").attrs(std::move(attrs)).children(std::move(children)).build();
  };
  struct Case {
    const char* name;
    Node stanza;
    std::optional<K> nack;  // none: prepared
  } cases[] = {
      {"status",
       status({{"id", "S"}, {"from", "1444@s.whatsapp.net"}, {"t", "5"}, {"type", "text"}}, {enc("msg", {1})}),
       std::nullopt},
      {"status without time",
       status({{"id", "S"}, {"from", "1444@s.whatsapp.net"}, {"type", "text"}}, {enc("msg", {1})}), K::ParsingError},
      {"status with a signed time",
       status({{"id", "S"}, {"from", "1444@s.whatsapp.net"}, {"t", "-5"}, {"type", "text"}}, {enc("msg", {1})}),
       K::ParsingError},
      {"status enc without type",
       status({{"id", "S"}, {"from", "1444@s.whatsapp.net"}, {"t", "5"}, {"type", "text"}}, {enc("", {1})}),
       K::ParsingError},
      {"status of no known type", status({{"id", "S"}, {"from", "1444@s.whatsapp.net"}, {"t", "5"}}, {enc("msg", {1})}),
       K::UnrecognizedStanzaType},
      {"status recipient on a message not from me",
       status({{"id", "S"},
               {"from", "1444@s.whatsapp.net"},
               {"t", "5"},
               {"type", "text"},
               {"recipient", "1555@s.whatsapp.net"}},
              {enc("msg", {1})}),
       K::ParsingError},
      {"hosted sender on the status broadcast",
       message({{"id", "H"}, {"from", "status@broadcast"}, {"participant", "1444:99@s.whatsapp.net"}, {"t", "5"}},
               {enc("msg", {1})}),
       K::InvalidHostedCompanionStanza},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = classify_message(c.stanza, kOwnPn, std::nullopt);
    if (!c.nack) {
      EXPECT_TRUE(std::holds_alternative<PreparedMessage>(out));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Finished>(out));
    EXPECT_EQ(std::get<Finished>(out).kind, Finished::Kind::Nack);
    EXPECT_EQ(std::get<Finished>(out).reason, NackReason(*c.nack));
  }
}

}  // namespace
}  // namespace orvalis::receive
