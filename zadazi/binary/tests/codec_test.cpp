#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <random>
#include <string>
#include <vector>

#include "zadazi/base/service_values.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"

namespace zadazi::binary {
namespace {

using velmora_test::ErrorIs;
using velmora_test::IsOk;
using B = std::vector<std::uint8_t>;

const std::string kPn(base::service::kPnServer);

std::string hex(const B& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
    s += ' ';
  }
  return s;
}

B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
B text_bytes(std::string_view s) { return B(s.begin(), s.end()); }

// Encodes and strips the flag byte.
B enc(const Node& n) {
  auto r = marshal_node(n);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return {};
  EXPECT_EQ((*r)[0], 0x00);
  return B(r->begin() + 1, r->end());
}

Node with_attr(std::string_view value) { return NodeBuilder("iq").attr_str_core("id", value).build(); }

// iq = 0x19, id = 0x08, to = 0x11
TEST(Encoder, ByteExamples) {
  struct Case {
    std::string name;
    Node node;
    B expected;
  };
  std::string digits128(128, '1');
  std::string digits49(49, '7');
  std::vector<Node> many(65535, Node("a"));
  const Case cases[] = {
      {"bare node", Node("iq"), {0xF8, 0x01, 0x19}},
      {"empty text content", NodeBuilder("iq").text_content("").build(), {0xF8, 0x02, 0x19, 0xFC, 0x00}},
      {"empty child list", NodeBuilder("iq").children({}).build(), {0xF8, 0x02, 0x19, 0x00}},
      {"empty byte content", NodeBuilder("iq").bytes_content({}).build(), {0xF8, 0x02, 0x19, 0xFC, 0x00}},
      {"nibble 12345", with_attr("12345"), {0xF8, 0x03, 0x19, 0x08, 0xFF, 0x83, 0x12, 0x34, 0x5F}},
      {"hex A1", with_attr("A1"), {0xF8, 0x03, 0x19, 0x08, 0xFB, 0x01, 0xA1}},
      {"nibble with hyphen", with_attr("123-456"), {0xF8, 0x03, 0x19, 0x08, 0xFF, 0x84, 0x12, 0x3A, 0x45, 0x6F}},
      {"digit token", with_attr("0"), {0xF8, 0x03, 0x19, 0x08, 0x2D}},
      {"dictionary token", with_attr("read-self"), {0xF8, 0x03, 0x19, 0x08, 0xEC, 0x00}},
      {"lower-case hex is raw", with_attr("a1"), {0xF8, 0x03, 0x19, 0x08, 0xFC, 0x02, 'a', '1'}},
      {"128 bytes are binary", with_attr(digits128), cat({{0xF8, 0x03, 0x19, 0x08, 0xFC, 0x80}, text_bytes(digits128)})},
      {"49 digits are packed",
       with_attr(digits49),
       cat({{0xF8, 0x03, 0x19, 0x08, 0xFF, 0x99}, B(24, 0x77), {0x7F}})},
      {"pair", with_attr("123@" + kPn), {0xF8, 0x03, 0x19, 0x08, 0xFA, 0xFF, 0x82, 0x12, 0x3F, 0x03}},
      {"ad form", with_attr("123:3@" + kPn), {0xF8, 0x03, 0x19, 0x08, 0xF7, 0x00, 0x03, 0xFF, 0x82, 0x12, 0x3F}},
      {"device too wide stays in the user",
       with_attr("123:300@" + kPn),
       cat({{0xF8, 0x03, 0x19, 0x08, 0xFA, 0xFC, 0x07}, text_bytes("123:300"), {0x03}})},
      {"agent dropped", with_attr("123.2@" + kPn), {0xF8, 0x03, 0x19, 0x08, 0xFA, 0xFF, 0x82, 0x12, 0x3F, 0x03}},
      {"legacy server written canonically",
       with_attr("123@" + std::string(base::service::kLegacyPnServer)),
       {0xF8, 0x03, 0x19, 0x08, 0xFA, 0xFF, 0x82, 0x12, 0x3F, 0x03}},
      {"unknown server stays a text, which every reader accepts",
       with_attr("abc@example"),
       cat({{0xF8, 0x03, 0x19, 0x08, 0xFC, 0x0B}, text_bytes("abc@example")})},
      {"address-shaped user of an address is written as bytes",
       NodeBuilder("iq").attr_jid_core("to", Jid("x@lid", JidServer::Pn)).build(),
       cat({{0xF8, 0x03, 0x19, 0x11, 0xFA, 0xFC, 0x05}, text_bytes("x@lid"), {0x03}})},
      {"address-shaped text with an unknown server", with_attr("a@b@lid"),
       cat({{0xF8, 0x03, 0x19, 0x08, 0xFC, 0x07}, text_bytes("a@b@lid")})},
      {"messenger jid drops the device",
       NodeBuilder("iq").attr_jid_core("to", Jid("1", JidServer::Messenger, 0, 5)).build(),
       {0xF8, 0x03, 0x19, 0x11, 0xFA, 0x55, 0xCC}},
      {"lid device jid",
       NodeBuilder("iq").attr_jid_core("to", Jid("1", JidServer::Lid, 0, 9)).build(),
       {0xF8, 0x03, 0x19, 0x11, 0xF7, 0x01, 0x09, 0x55}},
      {"hosted lid device jid",
       NodeBuilder("iq").attr_jid_core("to", Jid("1", JidServer::HostedLid, 0, 2)).build(),
       {0xF8, 0x03, 0x19, 0x11, 0xF7, 0x81, 0x02, 0x55}},
      {"interop with integrator",
       NodeBuilder("iq").attr_jid_core("to", Jid("1", JidServer::Interop, 0, 0x0102, 0x0304)).build(),
       cat({{0xF8, 0x03, 0x19, 0x11, 0xF5, 0x55, 0x01, 0x02, 0x03, 0x04, 0xFC, 0x07}, text_bytes("interop")})},
      {"bare server jid", NodeBuilder("iq").attr_jid_core("to", Jid("", JidServer::Pn)).build(),
       {0xF8, 0x03, 0x19, 0x11, 0xFA, 0x00, 0x03}},
      {"children", NodeBuilder("iq").children({Node("t"), Node("id")}).build(),
       {0xF8, 0x02, 0x19, 0xF8, 0x02, 0xF8, 0x01, 0x1A, 0xF8, 0x01, 0x08}},
      {"65535 children", NodeBuilder("iq").children(many).build(),
       [] {
         B b = {0xF8, 0x02, 0x19, 0xF9, 0xFF, 0xFF};
         for (int i = 0; i < 65535; ++i) b.insert(b.end(), {0xF8, 0x01, 0xFC, 0x01, 'a'});
         return b;
       }()},
  };
  for (const auto& c : cases) {
    B got = enc(c.node);
    if (got.size() > 200) {
      EXPECT_TRUE(got == c.expected) << c.name;
    } else {
      EXPECT_EQ(hex(got), hex(c.expected)) << c.name;
    }
  }
}

TEST(Encoder, Failures) {
  EXPECT_THAT(marshal_node(NodeBuilder("iq").attr_jid_core("to", Jid("1", JidServer::Lid, 0, 256)).build()),
              ErrorIs(BinaryError::attr_parse("AD_JID device id out of range: 256")));
  EXPECT_THAT(marshal_node(NodeBuilder("iq").children(std::vector<Node>(65536, Node("a"))).build()),
              ErrorIs(BinaryError::invalid_node()));
  Node wide("iq");
  for (int i = 0; i < 32768; ++i) wide.attrs.push_back(Attr{SmallString(std::to_string(i)), NodeValue()});
  EXPECT_THAT(marshal_node(wide), ErrorIs(BinaryError::invalid_node())) << "2 * 32768 + 1 > 65535";
}

TEST(Encoder, ClassifiesJidShapes) {
  auto c = classify_jid_string("12_3:4@" + kPn);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, StringClass::Kind::AdJid);
  EXPECT_EQ(c->user_length, 2) << "the agent suffix after _ is cut";
  EXPECT_EQ(c->device, 4);
  auto g = classify_jid_string("1-2:4@g.us");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, StringClass::Kind::JidPair) << "a device on a group address is dropped";
  EXPECT_EQ(g->user_length, 3);
  EXPECT_FALSE(classify_jid_string("no-at-sign"));
  EXPECT_FALSE(classify_jid_string("someone@example.com"));
  EXPECT_FALSE(classify_jid_string(std::string(256, 'u') + "@lid"));
  EXPECT_EQ(classify_string("").kind, StringClass::Kind::Empty);
  EXPECT_EQ(classify_string("iq").kind, StringClass::Kind::Token);
  EXPECT_EQ(classify_string(std::string(60, 'x') + "@lid").kind, StringClass::Kind::Raw) << "over 48 bytes";
}

TEST(Encoder, SizePlanCoversTypicalStanzas) {
  Node n = NodeBuilder("message")
               .attr_str_core("id", "3EB0C767D71D2F5E7B92")
               .attr_jid_core("to", Jid("15551234567", JidServer::Pn))
               .attr_str_core("type", "text")
               .children({NodeBuilder("enc").attr_str_core("v", "2").bytes_content(B(300, 1)).build()})
               .build();
  std::size_t plan = 0;
  node_size_plan(n, plan);
  auto bytes = marshal_node(n, plan);
  ASSERT_THAT(bytes, IsOk());
  EXPECT_GE(plan, bytes->size());
  std::vector<Node> kids(1000, NodeBuilder("item").attr_str_core("jid", "x").build());
  Node wide = NodeBuilder("list").children(kids).build();
  std::size_t wide_plan = 0;
  node_size_plan(wide, wide_plan);
  EXPECT_GE(wide_plan, marshal_node(wide)->size());
}

// --- decoder ---

TEST(Decoder, ByteExamples) {
  auto ok = [](const B& b) {
    auto r = unmarshal_node(b);
    EXPECT_TRUE(r.has_value()) << hex(b) << (r ? "" : r.error().message());
    return r ? std::move(*r) : NodeRef();
  };
  {
    NodeRef n = ok({0xF8, 0x01, 0x19});
    EXPECT_EQ(n.tag.view(), "iq");
    EXPECT_TRUE(n.tag.is_unowned()) << "token texts are static";
    EXPECT_TRUE(n.attrs.empty());
    EXPECT_FALSE(n.has_content());
  }
  EXPECT_FALSE(ok({0xF8, 0x02, 0x19, 0x00}).has_content());
  {
    NodeRef n = ok({0xF8, 0x02, 0x19, 0xF8, 0x00});
    ASSERT_NE(n.children(), nullptr);
    EXPECT_TRUE(n.children()->empty());
  }
  {
    B b = {0xF8, 0x02, 0x19, 0xFC, 0x03, 'a', 'b', 'c'};
    NodeRef n = ok(b);
    ASSERT_NE(n.bytes(), nullptr) << "text written as binary reads back as bytes";
    EXPECT_EQ(n.bytes()->data(), b.data() + 5) << "borrowed, not copied";
  }
  EXPECT_NE(ok({0xF8, 0x02, 0x19, 0xFC, 0x00}).bytes(), nullptr);
  EXPECT_NE(ok({0xF8, 0x02, 0x19, 0xFC, 0x01, 0xFF}).bytes(), nullptr) << "content bytes are not UTF-8 checked";
  EXPECT_EQ(ok({0xF8, 0x02, 0x19, 0xFF, 0x83, 0x12, 0x34, 0x5F}).text()->view(), "12345");
  EXPECT_EQ(ok({0xF8, 0x02, 0x19, 0xFF, 0x00}).text()->view(), "");
  EXPECT_EQ(ok({0xF8, 0x02, 0x19, 0xFB, 0x01, 0xA1}).text()->view(), "A1");
  EXPECT_EQ(ok({0xF8, 0x02, 0x19, 0xFB, 0x81, 0xAB}).text()->view(), "A") << "odd count drops the last character";
  EXPECT_EQ(ok({0xF8, 0x02, 0x19, 0xFF, 0x81, 0xF1}).text()->view(), std::string(1, '\0'))
      << "nibble 15 in the high half reads as NUL";
  {
    NodeRef n = ok({0xF8, 0x02, 0x19, 0xFD, 0xF0, 0x00, 0x02, 'a', 'b'});
    ASSERT_NE(n.bytes(), nullptr);
    EXPECT_EQ(n.bytes()->size(), 2u) << "only the low four bits of the first 20-bit length byte count";
  }
  EXPECT_EQ(ok({0xF8, 0x01, 0xFE, 0x00, 0x00, 0x00, 0x02, 'i', 'q'}).tag.view(), "iq");
  EXPECT_EQ(ok({0xF8, 0x02, 0x19, 0xFF, 0x02, 0x12, 0xF1}).text()->view(), std::string("12\0\x31", 4))
      << "nibble 15 inside a text reads as NUL";
  EXPECT_EQ(ok({0xF8, 0x02, 0x19, 0xED, 0x0F}).text()->view(), base::service::kOtpCodeLink);
  {
    NodeRef n = ok({0xF8, 0x03, 0x19, 0x11, 0xF7, 0x82, 0x07, 0x55});
    const NodeValue* v = n.attr("to");
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->is_jid());
    EXPECT_EQ(v->jid_parts().server, JidServer::Hosted);
    EXPECT_EQ(v->jid_parts().device, 7);
  }
  {
    NodeRef n = ok({0xF8, 0x03, 0x19, 0x11, 0xFA, 0x00, 0x03});
    ASSERT_TRUE(n.attr("to")->is_jid());
    EXPECT_EQ(n.attr("to")->jid_parts().user, "");
    EXPECT_EQ(n.attr_string("to")->view(), kPn);
  }
  {
    NodeRef n = ok({0xF8, 0x02, 0x19, 0xF7, 0x00, 0x03, 0xFF, 0x82, 0x12, 0x3F});
    ASSERT_NE(n.text(), nullptr) << "an address form in content position becomes text";
    EXPECT_EQ(n.text()->view(), "123:3@" + kPn);
  }
  {
    NodeRef n = ok({0xF8, 0x03, 0x19, 0x11, 0xF6, 0x55, 0x00, 0x05, 0xCC});
    EXPECT_EQ(n.attr("to")->jid_parts().server, JidServer::Messenger);
    EXPECT_EQ(n.attr("to")->jid_parts().device, 5);
  }
  {
    NodeRef n = ok({0xF8, 0x05, 0x19, 0x08, 0x00, 0x08, 0x2D});
    EXPECT_EQ(n.attrs.size(), 2u) << "duplicate keys are kept in wire order";
    EXPECT_EQ(n.attr("id")->text_view(), "") << "null value is the empty text; first match wins";
  }
}

TEST(Decoder, ErrorRows) {
  struct Case {
    std::string name;
    B bytes;
    BinaryError error;
  };
  const Case cases[] = {
      {"empty", {}, BinaryError::unexpected_eof()},
      {"header 0x00", {0x00}, BinaryError::invalid_node()},
      {"bad header byte", {0xF0}, BinaryError::invalid_token(0xF0)},
      {"missing size", {0xF8}, BinaryError::unexpected_eof()},
      {"missing 16-bit size", {0xF9, 0x01}, BinaryError::unexpected_eof()},
      {"size 0", {0xF8, 0x00}, BinaryError::invalid_node()},
      {"null tag", {0xF8, 0x01, 0x00}, BinaryError::invalid_node()},
      {"null key", {0xF8, 0x03, 0x19, 0x00, 0x08}, BinaryError::non_string_key()},
      {"missing value", {0xF8, 0x03, 0x19, 0x08}, BinaryError::unexpected_eof()},
      {"list in value position", {0xF8, 0x03, 0x19, 0x08, 0xF8}, BinaryError::invalid_token(0xF8)},
      {"unused marker in content", {0xF8, 0x02, 0x19, 0xF2}, BinaryError::invalid_token(0xF2)},
      {"missing content", {0xF8, 0x02, 0x19}, BinaryError::unexpected_eof()},
      {"missing dictionary index", {0xF8, 0x01, 0xEC}, BinaryError::unexpected_eof()},
      {"binary shorter than its length", {0xF8, 0x01, 0xFC, 0x05, 'a'}, BinaryError::unexpected_eof()},
      {"missing 20-bit length", {0xF8, 0x01, 0xFD, 0x00}, BinaryError::unexpected_eof()},
      {"non-UTF-8 attribute value", {0xF8, 0x03, 0x19, 0x08, 0xFC, 0x01, 0xFF}, BinaryError::invalid_utf8({0, 1})},
      {"truncated UTF-8 tag", {0xF8, 0x01, 0xFC, 0x02, 'a', 0xE2}, BinaryError::invalid_utf8({1, std::nullopt})},
      {"nibble 12", {0xF8, 0x02, 0x19, 0xFF, 0x81, 0xC1}, BinaryError::invalid_token(12)},
      {"low nibble 13", {0xF8, 0x02, 0x19, 0xFF, 0x81, 0x1D}, BinaryError::invalid_token(13)},
      {"packed bytes missing", {0xF8, 0x02, 0x19, 0xFF, 0x02, 0x11}, BinaryError::unexpected_eof()},
      {"ad domain 0x83",
       {0xF8, 0x03, 0x19, 0x11, 0xF7, 0x83, 0x01, 0x55},
       BinaryError::attr_parse("read_ad_jid - Invalid domain type encoding 131")},
      {"ad domain 0x02",
       {0xF8, 0x03, 0x19, 0x11, 0xF7, 0x02, 0x01, 0x55},
       BinaryError::attr_parse("read_ad_jid - Invalid domain type encoding 2")},
      {"ad null user", {0xF8, 0x03, 0x19, 0x11, 0xF7, 0x00, 0x01, 0x00}, BinaryError::invalid_node()},
      {"pair unknown server",
       {0xF8, 0x03, 0x19, 0x11, 0xFA, 0x55, 0xFC, 0x07, 'e', 'x', 'a', 'm', 'p', 'l', 'e'},
       BinaryError::attr_parse("JID_PAIR unknown server (7 bytes)")},
      {"pair null server",
       {0xF8, 0x03, 0x19, 0x11, 0xFA, 0x55, 0x00},
       BinaryError::attr_parse("JID_PAIR unknown server (0 bytes)")},
      {"interop wrong server", {0xF8, 0x03, 0x19, 0x11, 0xF5, 0x55, 0, 1, 0, 2, 0xCC}, BinaryError::invalid_node()},
      {"messenger null user", {0xF8, 0x03, 0x19, 0x11, 0xF6, 0x00, 0, 1, 0xCC}, BinaryError::invalid_node()},
      {"messenger missing device", {0xF8, 0x03, 0x19, 0x11, 0xF6, 0x55, 0}, BinaryError::unexpected_eof()},
      {"interop null server", {0xF8, 0x03, 0x19, 0x11, 0xF5, 0x55, 0, 1, 0, 2, 0x00}, BinaryError::invalid_node()},
      {"interop missing integrator", {0xF8, 0x03, 0x19, 0x11, 0xF5, 0x55, 0, 1, 0}, BinaryError::unexpected_eof()},
      {"messenger wrong server", {0xF8, 0x03, 0x19, 0x11, 0xF6, 0x55, 0, 1, 0x03}, BinaryError::invalid_node()},
      {"ad missing device", {0xF8, 0x03, 0x19, 0x11, 0xF7, 0x00}, BinaryError::unexpected_eof()},
      {"32-bit length beyond the input", {0xF8, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}, BinaryError::unexpected_eof()},
      {"nibble 14 in a skipped value", {0xF8, 0x03, 0x19, 0x08, 0xFF, 0x01, 0xE0}, BinaryError::invalid_token(14)},
      {"list marker as attribute key", {0xF8, 0x03, 0x19, 0xF9, 0x08}, BinaryError::invalid_token(0xF9)},
      {"address nested in an address",
       {0xF8, 0x03, 0x19, 0x11, 0xFA, 0xFA, 0x00, 0x03, 0x03},
       BinaryError::invalid_token(0xFA)},
      {"leftover byte", {0xF8, 0x01, 0x19, 0x00}, BinaryError::leftover_data(1)},
      {"announced attributes without bytes", {0xF9, 0xFF, 0xFF, 0x19}, BinaryError::unexpected_eof()},
      {"announced children without bytes", {0xF8, 0x02, 0x19, 0xF9, 0xFF, 0xFF}, BinaryError::unexpected_eof()},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(unmarshal_node(c.bytes), ErrorIs(c.error)) << c.name << ": " << hex(c.bytes);
    EXPECT_THAT(validate_node(c.bytes), ErrorIs(c.error)) << "skipper: " << c.name;
  }
}

TEST(Decoder, RepeatedAddressMarkersDoNotRecurse) {
  B b = {0xF8, 0x03, 0x19, 0x11};
  b.insert(b.end(), 1 << 20, 0xFA);
  EXPECT_THAT(unmarshal_node(b), ErrorIs(BinaryError::invalid_token(0xFA)));
  B tag_position = {0xF8, 0x01};
  tag_position.insert(tag_position.end(), 1 << 20, 0xFA);
  EXPECT_THAT(unmarshal_node(tag_position), ErrorIs(BinaryError::invalid_token(0xFA)));
}

TEST(Decoder, ListsOfRealTreesAreReservedOnceAtTheirFullSize) {
  std::vector<Node> inner(1000, NodeBuilder("item").attr_str_core("jid", "x").build());
  Node wide = NodeBuilder("iq")
                  .children({NodeBuilder("list").children(inner).build(), NodeBuilder("list").children(inner).build(),
                             NodeBuilder("list").children(std::vector<Node>(65535, Node("t"))).build()})
                  .build();
  auto bytes = marshal_node(wide);
  ASSERT_THAT(bytes, IsOk());
  auto n = unmarshal_node(std::span<const std::uint8_t>(*bytes).subspan(1));
  ASSERT_THAT(n, IsOk());
  ASSERT_EQ(n->children()->size(), 3u);
  EXPECT_EQ(n->children()->capacity(), 3u);
  for (const auto& list : *n->children()) {
    EXPECT_EQ(list.children()->capacity(), list.children()->size()) << "one allocation per list";
  }
}

TEST(Decoder, NestedAnnouncementsCannotReserveTheSameBytesAtEveryLevel) {
  // 128 levels that each announce 65535 children, then padding that could hold that many once: without
  // one budget for the whole walk every level would reserve 65535 nodes before the input runs out.
  B b;
  for (int i = 0; i < 127; ++i) b.insert(b.end(), {0xF8, 0x02, 0x19, 0xF9, 0xFF, 0xFF});
  b.insert(b.end(), {0xF8, 0x01, 0x19});
  b.insert(b.end(), 3 * 65535, 0x00);
  EXPECT_THAT(unmarshal_node(b), ErrorIs(BinaryError::invalid_node()));
  EXPECT_THAT(validate_node(b), ErrorIs(BinaryError::invalid_node()));
}

B nested(std::size_t levels) {
  B b;
  for (std::size_t i = 1; i < levels; ++i) b.insert(b.end(), {0xF8, 0x02, 0x19, 0xF8, 0x01});
  b.insert(b.end(), {0xF8, 0x01, 0x19});
  return b;
}

TEST(Decoder, DepthLimit) {
  EXPECT_THAT(unmarshal_node(nested(128)), IsOk());
  EXPECT_THAT(validate_node(nested(128)), IsOk());
  EXPECT_THAT(unmarshal_node(nested(129)), ErrorIs(BinaryError::max_depth_exceeded()));
  EXPECT_THAT(validate_node(nested(129)), ErrorIs(BinaryError::max_depth_exceeded()));
}

TEST(Decoder, SkipperLeavesHexAndContentBytesUninspected) {
  EXPECT_THAT(validate_node(B{0xF8, 0x02, 0x19, 0xFC, 0x01, 0xFF}), IsOk());
  EXPECT_THAT(validate_node(B{0xF8, 0x02, 0x19, 0xFB, 0x01, 0xCD}), IsOk());
}

// --- seeded random round trips ---

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

  std::string text() {
    static const std::string_view words[] = {"iq", "message", "type", "result", "urn:xmpp:ping", "read-self", "1961"};
    static const std::string alphabets[] = {"0123456789", "0123456789-.", "0123456789ABCDEF",
                                            "abcdefghijklmnopqrstuvwxyz_:/ 0123456789", "\xc3\xa9\xe2\x82\xac xy"};
    switch (pick(4)) {
      case 0:
        return std::string(words[pick(std::size(words))]);
      default: {
        const std::string& a = alphabets[pick(std::size(alphabets))];
        std::size_t len = pick(4) == 0 ? pick(400) : pick(30);
        std::string s;
        while (s.size() < len) {
          char c = a[pick(a.size())];
          if (static_cast<unsigned char>(c) >= 0x80) {
            s += a.substr(0, 2);  // keep multi-byte characters whole
          } else {
            s += c;
          }
        }
        return s;
      }
    }
  }

  Jid jid() {
    static const JidServer ad[] = {JidServer::Pn, JidServer::Lid, JidServer::Hosted, JidServer::HostedLid};
    static const JidServer plain[] = {JidServer::Group,     JidServer::Broadcast, JidServer::Newsletter,
                                      JidServer::Messenger, JidServer::Bot,       JidServer::Call};
    std::string user = std::to_string(rng() % 100000000000ULL);
    switch (pick(3)) {
      case 0:
        return Jid(user, ad[pick(4)], 0, static_cast<std::uint16_t>(pick(256)));
      case 1:
        return Jid(user, plain[pick(std::size(plain))]);
      default:
        return Jid(user, JidServer::Interop, 0, static_cast<std::uint16_t>(pick(65536)),
                   static_cast<std::uint16_t>(1 + pick(65535)));
    }
  }

  Node node(int depth) {
    NodeBuilder b("t" + std::to_string(pick(1000)));
    std::size_t attrs = pick(6);
    for (std::size_t i = 0; i < attrs; ++i) {
      std::string key = "k" + std::to_string(i);
      if (pick(3) == 0) {
        b.attr_jid_core(key, jid());
      } else {
        b.attr_str_core(key, text());
      }
    }
    switch (pick(depth > 3 ? 3 : 4)) {
      case 0:
        break;
      case 1: {
        B bytes(pick(600));
        for (auto& x : bytes) x = static_cast<std::uint8_t>(rng());
        b.bytes_content(std::move(bytes));
        break;
      }
      case 2:
        b.text_content(text());
        break;
      default: {
        std::vector<Node> kids;
        std::size_t n = 1 + pick(4);  // empty lists read back as no content (see the byte examples)
        for (std::size_t i = 0; i < n; ++i) kids.push_back(node(depth + 1));
        b.children(std::move(kids));
      }
    }
    return b.build();
  }
};

// Text content that is written as bytes (no shorter form) comes back as bytes: compare as bytes then.
void expect_same(const Node& want, const NodeRef& got, const std::string& where) {
  ASSERT_EQ(got.tag.view(), want.tag.view()) << where;
  ASSERT_EQ(got.attrs.size(), want.attrs.size()) << where;
  for (std::size_t i = 0; i < want.attrs.size(); ++i) {
    EXPECT_EQ(got.attrs[i].key.view(), want.attrs[i].key.view()) << where;
    EXPECT_TRUE(got.attrs[i].value == want.attrs[i].value) << where << " attr " << want.attrs[i].key.view();
  }
  if (const auto* t = want.text()) {
    if (const auto* gt = got.text()) {
      EXPECT_EQ(gt->view(), t->view()) << where;
    } else {
      ASSERT_NE(got.bytes(), nullptr) << where;
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(got.bytes()->data()), got.bytes()->size()), t->view());
    }
  } else if (const auto* b = want.bytes()) {
    ASSERT_NE(got.bytes(), nullptr) << where;
    EXPECT_TRUE(std::equal(b->begin(), b->end(), got.bytes()->begin(), got.bytes()->end())) << where;
  } else if (const auto* kids = want.children(); kids != nullptr && !kids->empty()) {
    ASSERT_NE(got.children(), nullptr) << where;
    ASSERT_EQ(got.children()->size(), kids->size()) << where;
    for (std::size_t i = 0; i < kids->size(); ++i)
      expect_same((*kids)[i], (*got.children())[i], where + "/" + std::to_string(i));
  } else {
    // An empty child list is written as the null item, which reads back as no content.
    EXPECT_FALSE(got.has_content()) << where;
  }
}

TEST(Codec, SeededRandomRoundTrips) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    Gen g(seed);
    Node n = g.node(0);
    auto bytes = marshal_node(n);
    ASSERT_THAT(bytes, IsOk()) << "seed " << seed;
    auto body = std::span<const std::uint8_t>(*bytes).subspan(1);
    auto back = unmarshal_node(body);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << ": " << back.error().message();
    expect_same(n, *back, "seed " + std::to_string(seed));
    EXPECT_THAT(validate_node(body), IsOk()) << "seed " << seed;
    // Encoding the decoded copy again gives the same bytes.
    auto again = marshal_node(back->to_owned());
    ASSERT_THAT(again, IsOk());
    EXPECT_TRUE(*again == *bytes) << "seed " << seed;
  }
}

// Found by fuzzing: whatever the decoder accepts, the encoder writes back in a form the decoder accepts.
TEST(Codec, DecodedNodesEncodeToReadableBytes) {
  const B inputs[] = {
      {0xF8, 0x09, 0x1E, 0x11, 0xF7, 0xF8, 0x03, 0x55, 0x06, 0xF7, 0x00, 0x00, 0x02, 0x01, 0xFC,
       0x07, 0x69, 0x40, 0x74, 0x65, 0x72, 0x6F, 0x3D, 0x94, 0xF6, 0x55, 0x00, 0x05, 0xCC},
      {0xF8, 0x03, 0x19, 0x08, 0xFC, 0x05, 'a', '@', 'b', '@', 'c'},
      {0xF8, 0x02, 0x19, 0xFC, 0x05, 'x', '@', 'l', 'i', 'd'},
  };
  for (const auto& in : inputs) {
    auto n = unmarshal_node(in);
    ASSERT_THAT(n, IsOk()) << hex(in);
    auto again = marshal_node(n->to_owned());
    ASSERT_THAT(again, IsOk()) << hex(in);
    EXPECT_THAT(unmarshal_node(std::span<const std::uint8_t>(*again).subspan(1)), IsOk()) << hex(in);
  }
}

TEST(Codec, TruncatedFramesFailCleanly) {
  Gen g(77);
  Node n = g.node(0);
  auto bytes = marshal_node(NodeBuilder("iq").children({n, g.node(0)}).build());
  ASSERT_THAT(bytes, IsOk());
  B body(bytes->begin() + 1, bytes->end());
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    B part(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(unmarshal_node(part).has_value()) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace zadazi::binary

namespace zadazi::binary {
namespace {

// Decoding borrows: texts are static tokens, views into the frame, or short packed texts held inline.
TEST(Decoder, TextsBorrowFromTheFrameWithoutHeapCopies) {
  Node n = NodeBuilder("message")
               .attr_str_core("id", "3EB0C767D71D2F5E7B92AC")
               .attr_str_core("from", "15551234567@s.whatsapp.net")
               .attr_str_core("type", "text")
               .attr_str_core("notify", "Alice Example, a long display name")
               .children({NodeBuilder("enc").attr_str_core("v", "2").bytes_content(B(180, 9)).build()})
               .build();
  auto bytes = marshal_node(n);
  ASSERT_THAT(bytes, IsOk());
  std::span<const std::uint8_t> body = std::span<const std::uint8_t>(*bytes).subspan(1);
  auto d = unmarshal_node(body);
  ASSERT_THAT(d, IsOk());
  auto inside = [&](const char* p) {
    auto u = reinterpret_cast<const std::uint8_t*>(p);
    return u >= body.data() && u < body.data() + body.size();
  };
  for (const auto& a : d->attrs) {
    EXPECT_FALSE(a.key.is_heap()) << a.key.view();
    EXPECT_FALSE(a.value.raw_text().is_heap()) << a.key.view();
  }
  EXPECT_TRUE(inside(d->attr("notify")->raw_text().data())) << "binary texts are views into the frame";
  EXPECT_TRUE(d->attr("id")->raw_text().is_inline()) << "hex-packed ids are decoded inline";
  const auto* enc = d->child_by_tag("enc");
  ASSERT_NE(enc, nullptr);
  EXPECT_TRUE(inside(reinterpret_cast<const char*>(enc->bytes()->data())));
}

TEST(WriteListHeader, Sizes) {
  struct Case {
    std::size_t count;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  const Case cases[] = {
      {0, {0}, true},
      {1, {248, 1}, true},
      {255, {248, 255}, true},
      {256, {249, 1, 0}, true},
      {65535, {249, 255, 255}, true},
      {65536, {}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out = {7};
    const auto r = write_list_header(out, c.count);
    EXPECT_EQ(r.has_value(), c.ok) << c.count;
    std::vector<std::uint8_t> expected = {7};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(out, expected) << c.count;
    if (!r) {
      EXPECT_EQ(r.error(), BinaryError::invalid_node());
    }
  }
}

}  // namespace
}  // namespace zadazi::binary
