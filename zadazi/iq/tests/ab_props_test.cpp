// The server-properties requests and their readers: the exact request, and which properties of a reply
// are kept.
#include "zadazi/iq/ab_props.h"

#include <gtest/gtest.h>

#include "zadazi/binary/node_text.h"

namespace zadazi::iq {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;

std::string props_text(const InfoQuery& q) {
  std::string out = fmt::format("{} {} {}", q.namespace_, info_query_type_name(q.query_type), q.to.to_string());
  if (q.target) out += " target=" + q.target->to_string();
  if (const auto* children = std::get_if<std::vector<Node>>(&q.content))
    for (const Node& c : *children) out += " " + binary::fmt_compact(c);
  return out;
}

Node prop(std::optional<std::string> code, std::optional<std::string> value) {
  NodeBuilder b("prop");
  if (code) b.attr_string_core("config_code", *code);
  if (value) b.attr_string_core("config_value", *value);
  return b.build();
}

Node reply(std::vector<std::pair<std::string, std::string>> attrs, std::vector<Node> props) {
  return NodeBuilder("iq")
      .attr_str_core("type", "result")
      .children({NodeBuilder("other").build(),
                 NodeBuilder("props").attrs(std::move(attrs)).children(std::move(props)).build()})
      .build();
}

TEST(AbPropsRequest, FullDeltaAndGroupForms) {
  EXPECT_EQ(props_text(build_ab_props_request({})), "abt get s.whatsapp.net <props protocol=\"1\"/>");
  EXPECT_EQ(
      props_text(build_ab_props_request({.hash = "h1", .refresh_id = 7, .config_codes = std::set<std::uint32_t>{1}})),
      "abt get s.whatsapp.net <props protocol=\"1\" hash=\"h1\" refresh_id=\"7\"/>");
  EXPECT_EQ(props_text(build_group_ab_props_request(Jid("123-456", JidServer::Group))),
            "abt get s.whatsapp.net <props group=\"123-456@g.us\"/>");
}

TEST(AbPropsReply, KeepsOnlyWellFormedPropsInOrder) {
  const Node r =
      reply({{"ab_key", "k"}, {"hash", "h2"}, {"refresh", "+60"}, {"refresh_id", "-1"}, {"delta_update", "true"}},
            {prop("865", "86400"), prop(std::nullopt, "x"), prop("12a", "x"), prop("4294967296", "x"),
             prop("909", std::nullopt), NodeBuilder("note").build(), prop("+909", "3"), prop("865", "1")});
  auto all = parse_ab_props_response(r, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->ab_key, "k");
  EXPECT_EQ(all->hash, "h2");
  EXPECT_EQ(all->refresh, 60u);
  EXPECT_EQ(all->refresh_id, std::nullopt);
  EXPECT_TRUE(all->delta_update);
  const std::vector<std::pair<std::uint32_t, std::string>> expected{{865, "86400"}, {909, "3"}, {865, "1"}};
  EXPECT_EQ(all->props, expected);

  auto filtered = parse_ab_props_response(r, std::set<std::uint32_t>{909});
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->props, (std::vector<std::pair<std::uint32_t, std::string>>{{909, "3"}}));
  auto none = parse_ab_props_response(r, std::set<std::uint32_t>{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->props.empty());
}

TEST(AbPropsReply, DeltaOnlyForExactTrueAndPropsRequired) {
  for (const auto* text : {"TRUE", "1", ""}) {
    auto r = parse_ab_props_response(reply({{"delta_update", text}}, {}), std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->delta_update) << text;
  }
  auto missing = parse_ab_props_response(NodeBuilder("iq").build(), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "<props> child not found");
}

TEST(GroupAbPropsReply, StrictAboutEveryProperty) {
  struct Case {
    std::vector<Node> props;
    std::string error;
  };
  const std::vector<Case> failures{
      {{prop("1", std::nullopt)}, "incomplete group experiment property"},
      {{prop("", "v")}, "cannot parse integer from empty string"},
      {{prop("-1", "v")}, "invalid digit found in string"},
      {{prop("99999999999", "v")}, "number too large to fit in target type"},
      {{prop("0", "v")}, "invalid group experiment code"},
      {{prop("5", "a"), prop("5", "b")}, "conflicting group experiment values"},
  };
  for (const auto& c : failures) {
    auto r = parse_group_ab_props(reply({}, c.props));
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  auto ok = parse_group_ab_props(
      reply({{"hash", "g"}}, {prop("5", "a"), prop(std::nullopt, std::nullopt), prop("5", "a"), prop("6", "b")}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->hash, "g");
  EXPECT_EQ(ok->props, (std::vector<std::pair<std::uint32_t, std::string>>{{5, "a"}, {6, "b"}}));
  EXPECT_EQ(parse_group_ab_props(NodeBuilder("iq").build()).error(), "<props> child not found");
}

}  // namespace
}  // namespace zadazi::iq
