// The group information and trusted-contact token replies: what is read, what is passed over, what fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "zadazi/iq/groups.h"
#include "zadazi/iq/tctoken_request.h"

namespace zadazi::iq {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;

Node reply_with(std::vector<Node> children) {
  return NodeBuilder("iq").attr_str_core("type", "result").children(std::move(children)).build();
}

TEST(GroupInfoReplyTest, RequestShape) {
  const Jid group("120363000000000001", JidServer::Group);
  const InfoQuery q = build_group_info_request(group);
  EXPECT_EQ(q.namespace_, "w:g2");
  EXPECT_EQ(q.query_type, InfoQueryType::Get);
  EXPECT_EQ(q.to, group);
  const auto& children = std::get<std::vector<Node>>(q.content);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].tag.view(), "query");
  EXPECT_EQ(children[0].attr("request")->as_str().view(), "interactive");
}

TEST(TcTokenReplyTest, RequestShape) {
  const std::vector<Jid> contacts{Jid("15551230000", JidServer::Pn), Jid("99887766", JidServer::Lid)};
  const InfoQuery q = build_tctoken_request(contacts, 1700000000);
  EXPECT_EQ(q.namespace_, "privacy");
  EXPECT_EQ(q.query_type, InfoQueryType::Set);
  EXPECT_EQ(q.to, server_address());
  const auto& tokens = std::get<std::vector<Node>>(q.content).at(0);
  EXPECT_EQ(tokens.tag.view(), "tokens");
  ASSERT_EQ(tokens.children()->size(), 2u);
  const Node& second = tokens.children()->at(1);
  EXPECT_EQ(*second.attr("jid")->to_jid(), contacts[1]);
  EXPECT_EQ(second.attr("t")->as_str().view(), "1700000000");
  EXPECT_EQ(second.attr("type")->as_str().view(), "trusted_contact");
}

TEST(TcTokenReplyTest, ReadsTrustedContactTokensInOrder) {
  auto token = [](std::optional<std::string_view> type, std::optional<std::string_view> t, bool bytes,
                  std::string_view jid = "15551230000@s.whatsapp.net") {
    auto b = NodeBuilder("token").attr_str_core("jid", jid);
    if (type) b.attr_str_core("type", *type);
    if (t) b.attr_str_core("t", *t);
    if (bytes) b.bytes_content({0x0A, 0xFF, 0x01});
    return b.build();
  };
  auto tokens = [](std::vector<Node> c) { return reply_with({NodeBuilder("tokens").children(std::move(c)).build()}); };

  auto read = parse_tctoken_response(
      tokens({token("trusted_contact", "+42", true), token("other", std::nullopt, true),
              token(std::nullopt, std::nullopt, true), token("trusted_contact", "-1", false),  // no bytes: passed over
              NodeBuilder("note").build(), token("trusted_contact", "200", true, "99887766@lid")}));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].timestamp, 42);
  EXPECT_EQ((*read)[0].token, (std::vector<std::uint8_t>{0x0A, 0xFF, 0x01}));
  EXPECT_EQ((*read)[0].jid, Jid("15551230000", JidServer::Pn));
  EXPECT_EQ((*read)[1].timestamp, 200);
  EXPECT_EQ((*read)[1].jid, Jid("99887766", JidServer::Lid));
  for (auto [text, value] : {std::pair<const char*, std::int64_t>{"9223372036854775807", INT64_MAX},
                             {"-9223372036854775808", INT64_MIN},
                             {"-0", 0}}) {
    auto edge = parse_tctoken_response(tokens({token("trusted_contact", text, true)}));
    ASSERT_TRUE(edge.has_value()) << text;
    ASSERT_EQ(edge->size(), 1u) << text;
    EXPECT_EQ((*edge)[0].timestamp, value) << text;
  }

  struct Case {
    const char* name;
    Node reply;
    std::string error;
  } cases[] = {
      {"no tokens", reply_with({NodeBuilder("list").build()}), "<tokens> child not found"},
      {"no t", tokens({token("trusted_contact", std::nullopt, true)}), "missing required attribute t"},
      {"bad t", tokens({token("trusted_contact", "12a", true)}),
       "invalid timestamp '12a': invalid digit found in string"},
      {"lone sign", tokens({token("trusted_contact", "-", true)}),
       "invalid timestamp '-': invalid digit found in string"},
      {"empty t", tokens({token("trusted_contact", "", true)}),
       "invalid timestamp '': cannot parse integer from empty string"},
      {"overflow", tokens({token("trusted_contact", "9223372036854775808", true)}),
       "invalid timestamp '9223372036854775808': number too large to fit in target type"},
      {"negative overflow", tokens({token("trusted_contact", "-9223372036854775809", true)}),
       "invalid timestamp '-9223372036854775809': number too small to fit in target type"},
  };
  for (auto& c : cases) {
    auto r = parse_tctoken_response(c.reply);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  auto empty = parse_tctoken_response(tokens({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zadazi::iq
