#include "zadazi/binary/node.h"

#include <gtest/gtest.h>

#include "tag_match.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/token.h"

namespace zadazi::binary {
namespace {

TEST(NodeAttrs, InsertReplacesInPlaceAndMovesToTheHeapAtTheFourthKey) {
  NodeAttrs a;
  a.insert(SmallString("a"), NodeValue::text("1"));
  a.insert(SmallString("b"), NodeValue::text("2"));
  a.insert(SmallString("c"), NodeValue::text("3"));
  EXPECT_TRUE(a.is_inline());
  SmallString second_key("a");
  a.insert(second_key, NodeValue::text("one"));
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].key.view(), "a");
  EXPECT_EQ(a[0].value.text_view(), "one");
  a.insert(SmallString("d"), NodeValue::text("4"));
  EXPECT_FALSE(a.is_inline());
  std::string order;
  for (const auto& e : a) order += e.key.view();
  EXPECT_EQ(order, "abcd");
}

// The client's forms agree with the generic insertion: same key replaced in place, "id" from a string.
TEST(NodeAttrs, ClientShortcutsReplaceInPlaceAndSetTheId) {
  NodeAttrs a;
  a.insert_client(SmallString("to"), NodeValue::text("x"));
  a.insert_static_text("addressing_mode", "pn");
  a.set_id("");
  ASSERT_EQ(a.size(), 3u);
  ASSERT_NE(a.find("id"), nullptr);
  EXPECT_EQ(a.find("id")->text_view(), "") << "an empty string gives the empty text";
  a.insert_static_text("addressing_mode", "lid");
  a.insert_client(SmallString("to"), NodeValue::text("y"));
  for (const std::string& id : {std::string("3EB0"), std::string(24, 'a'), std::string(25, 'b')}) {
    a.set_id(id);
    EXPECT_EQ(a.find("id")->text_view(), id);
  }
  EXPECT_TRUE(a.is_inline());
  std::string order;
  for (const auto& e : a) order += std::string(e.key.view()) + "=" + std::string(e.value.text_view()) + ";";
  EXPECT_EQ(order, "to=y;addressing_mode=lid;id=" + std::string(25, 'b') + ";");
}

TEST(NodeBuilder, StepsAndShortcuts) {
  Jid group("120363-1", JidServer::Group);
  Node n = NodeBuilder("iq")
               .attr_str_core("type", "get")
               .attr_i32("n", -5)
               .attr_i64("big", 9000000000LL)
               .attrs({{"type", std::string("set")}, {"xmlns", std::string("w:g2")}})
               .group_jid(group)
               .attr_to(Jid("1", JidServer::Pn))
               .attr_version(3)
               .text_content("hello")
               .build();
  EXPECT_EQ(n.attrs[0].key.view(), "type");
  EXPECT_EQ(n.attrs[0].value.text_view(), "set") << "a repeated key keeps its first position";
  EXPECT_EQ(n.attr("n")->text_view(), "-5");
  EXPECT_EQ(n.attr("big")->text_view(), "9000000000");
  EXPECT_TRUE(n.attr("group-jid")->is_jid());
  EXPECT_EQ(n.attr_string_owned("to")->view(), "1@s.whatsapp.net");
  EXPECT_EQ(n.attr("version")->text_view(), "3");
  EXPECT_EQ(n.text()->view(), "hello");
  EXPECT_TRUE(n.tag.is_unowned()) << "token tags cost no allocation";
  EXPECT_TRUE(n.attrs[0].key.is_unowned());
  std::vector<std::pair<std::string, std::string>> pairs = {{"k1", "v1"}, {"k2", "v2"}};
  Node m = NodeBuilder("x").attrs(pairs).bytes_content({1, 2}).build();
  EXPECT_EQ(m.attrs.size(), 2u);
  EXPECT_EQ(m.bytes()->size(), 2u);
}

TEST(Node, Lookups) {
  Node n = NodeBuilder("iq")
               .children({NodeBuilder("a").children({Node("b"), NodeBuilder("c").text_content("t").build()}).build(),
                          Node("a")})
               .build();
  EXPECT_EQ(n.child_at_path({}), &n);
  ASSERT_NE(n.child_at_path({"a", "c"}), nullptr);
  EXPECT_EQ(n.child_at_path({"a", "c"})->text()->view(), "t");
  EXPECT_EQ(n.child_at_path({"a", "c", "x"}), nullptr) << "a text node has no children";
  EXPECT_EQ(n.child_by_tag("a"), &(*n.children())[0]) << "first match";
  EXPECT_EQ(n.child_by_tag("zz"), nullptr);
  EXPECT_EQ(n.attr("x"), nullptr);

  Node bad = NodeBuilder("x").bytes_content({'o', 'k', 0xFF, 'e', 0xE2, 0x82}).build();
  EXPECT_EQ(bad.content_text(), std::string("ok\xEF\xBF\xBD"
                                            "e\xEF\xBF\xBD"));
  EXPECT_EQ(Node("x").content_text(), std::nullopt);
}

TEST(Node, ViewsAndOwnedCopies) {
  Node n = NodeBuilder("message")
               .attr_str_core("id", "ABC")
               .attr_str_core("custom-key-not-a-token", "v")
               .attr_jid_core("to", Jid("77", JidServer::Lid, 0, 3))
               .children({NodeBuilder("body").bytes_content({1, 2, 3}).build()})
               .build();
  NodeRef v = n.as_node_ref();
  EXPECT_EQ(v.tag.data(), n.tag.data());
  EXPECT_EQ(v.attrs[1].key.data(), n.attrs[1].key.data()) << "borrowed";
  EXPECT_EQ((*v.children())[0].bytes()->data(), (*n.children())[0].bytes()->data());
  Node back = Node::to_owned_interned(v);
  EXPECT_EQ(back, n);
  EXPECT_TRUE(back.tag.is_unowned()) << "token tag interned";
  EXPECT_FALSE(back.attrs[1].key.is_unowned()) << "other keys are owned copies";

  auto encoded = marshal_node(n);
  ASSERT_TRUE(encoded.has_value());
  base::Bytes frame = base::Bytes::from_vector(std::move(*encoded));
  base::Bytes body = frame.slice_from(1);
  auto decoded = unmarshal_node(body.span());
  ASSERT_TRUE(decoded.has_value());
  auto payload = (*decoded->children())[0].bytes();
  base::Bytes sub = node_bytes_subslice(body, *payload);
  EXPECT_EQ(sub.data(), payload->data());
  EXPECT_EQ(sub.owner(), frame.owner());
  EXPECT_TRUE(node_bytes_subslice(body, {}).empty());
}

TEST(NodeValue, Conversions) {
  NodeValue t = NodeValue::text("5@lid");
  EXPECT_EQ(t.to_jid()->server, JidServer::Lid);
  EXPECT_EQ(NodeValue::text("nowhere").to_jid().error().message(), "Invalid JID format: unknown server (7 bytes)");
  NodeValue j = NodeValue::jid(Jid("5", JidServer::Pn, 0, 2));
  EXPECT_EQ(j.as_str().view(), "5:2@s.whatsapp.net");
  EXPECT_EQ(j.to_jid()->device, 2);
  EXPECT_EQ(t.clone_string().view(), "5@lid");
}

TEST(NodeLogSummary, ShowsStructureWithoutSecrets) {
  Node n =
      NodeBuilder("message")
          .attr_str_core("id", "3EB0SECRETID")
          .attr_str_core("to", "15551234567@s.whatsapp.net")
          .attr_str_core("type", "text")
          .attr_str_core("t", "1700000000")
          .children({NodeBuilder("enc").attr_str_core("v", "2").bytes_content(std::vector<std::uint8_t>(7)).build()})
          .build();
  std::string s = node_log_summary(n);
  EXPECT_EQ(s.find("3EB0"), std::string::npos) << s;
  EXPECT_EQ(s.find("1555"), std::string::npos) << s;
  EXPECT_EQ(s.find("1700000000"), std::string::npos) << s;
  EXPECT_TRUE(s.starts_with("<message id=id#")) << s;
  EXPECT_NE(s.find(" to=pn#"), std::string::npos) << s;
  EXPECT_NE(s.find("@s.whatsapp.net type=text attrs=4 children=1[<enc v=2 attrs=1 body=bytes(7)>]>"), std::string::npos)
      << s;
  std::string id_part = s.substr(std::string("<message id=").size(), 19);
  EXPECT_TRUE(is_tagged(id_part, "id#", "")) << id_part;
  // The same for the decoded view.
  auto bytes = marshal_node(n);
  auto view = unmarshal_node(std::span<const std::uint8_t>(*bytes).subspan(1));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(node_log_summary(*view), s);
}

TEST(NodeLogSummary, AttributeRules) {
  struct Case {
    std::string key, value, expected;  // expected fragment, empty: left out
  };
  const Case cases[] = {
      {"type", "sixsix", " type=other(len=6)"},
      {"type", "result", " type=result"},
      {"type", "00042", " type=42"},
      {"type", "", " type=empty"},
      {"code", "404", " code=404"},
      {"code", "70000", ""},
      {"code", "40400", " code=40400"},
      {"code", "abc", ""},
      {"v", "+7", " v=7"},
      {"retry", "-1", ""},
      {"backoff", "12345678901", ""},
      {"xmlns", "urn:xmpp:ping", " xmlns=urn:xmpp:ping"},
      {"reason", "service-unavailable", " reason=service-unavailable"},
      {"name", "Alice", ""},
      {"participant", "lid", " participant=lid"},
  };
  for (const auto& c : cases) {
    std::string s = node_log_summary(NodeBuilder("iq").attr_str_core(c.key, c.value).build());
    std::string want = "<iq" + c.expected + " attrs=1 body=none>";
    EXPECT_EQ(s, want) << c.key << "=" << c.value;
  }
  EXPECT_EQ(node_log_summary(Node("not-a-word")), "<unknown attrs=0 body=none>");
  EXPECT_EQ(node_log_summary(NodeBuilder("iq").text_content("secret").build()), "<iq attrs=0 body=text(6)>");
  std::string jid_attr = node_log_summary(NodeBuilder("iq").attr_jid_core("from", Jid("99", JidServer::Lid)).build());
  EXPECT_EQ(jid_attr, "<iq from=99@lid attrs=1 body=none>");
  EXPECT_EQ(node_log_summary(NodeBuilder("iq").attr_jid_core("jid", Jid("99", JidServer::Lid)).build()),
            "<iq attrs=1 body=none>");
}

TEST(NodeLogSummary, Budgets) {
  NodeBuilder many("iq");
  for (int i = 0; i < 20; ++i) many.attr_str_core("code", "1").attr_str_core("k" + std::to_string(i), "x");
  EXPECT_NE(node_log_summary(many.build()).find(" attrs=21"), std::string::npos);

  // Twenty keys that are all shown when looked at: only the first sixteen are looked at.
  const char* shown_keys[] = {"type",      "text",       "stage",      "class", "xmlns",     "reason",     "status",
                              "code",      "error",      "error_code", "v",     "retry",     "backoff",    "id",
                              "stanza_id", "message_id", "to",         "from",  "recipient", "participant"};
  NodeBuilder twenty("iq");
  for (const char* k : shown_keys) twenty.attr_str_core(k, "7");
  std::string t = node_log_summary(twenty.build());
  EXPECT_NE(t.find(" message_id=id#"), std::string::npos) << t;
  EXPECT_EQ(t.find(" to="), std::string::npos) << t;
  EXPECT_EQ(t.find(" participant="), std::string::npos) << t;
  EXPECT_NE(t.find(" attrs=20 "), std::string::npos) << t;

  Node wide = NodeBuilder("iq").children(std::vector<Node>(10, Node("item"))).build();
  std::string w = node_log_summary(wide);
  std::string items;
  for (int i = 0; i < 8; ++i) items += std::string(i ? ", " : "") + "<item attrs=0 body=none>";
  EXPECT_EQ(w, "<iq attrs=0 children=10[" + items + ", ...]>");

  // 1 root + 5 children with 10 grandchildren each: 56 nodes, but at most 32 are shown.
  std::vector<Node> kids;
  for (int i = 0; i < 5; ++i) kids.push_back(NodeBuilder("list").children(std::vector<Node>(10, Node("item"))).build());
  std::string deep = node_log_summary(NodeBuilder("iq").children(kids).build());
  std::size_t shown = 0;
  for (std::size_t p = deep.find('<'); p != std::string::npos; p = deep.find('<', p + 1)) ++shown;
  EXPECT_LE(shown, 32u) << deep;
  EXPECT_NE(deep.find(", ...]"), std::string::npos) << deep;

  Node three = NodeBuilder("iq")
                   .children({NodeBuilder("a").children({NodeBuilder("b").children({Node("c")}).build()}).build()})
                   .build();
  EXPECT_EQ(node_log_summary(three),
            "<iq attrs=0 children=1[<unknown attrs=0 children=1[<unknown attrs=0 children=1>]>]>")
      << "grandchildren show only their counts";
}

}  // namespace
}  // namespace zadazi::binary
