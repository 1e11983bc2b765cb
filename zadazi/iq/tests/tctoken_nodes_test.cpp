// The token child elements and the privacy-token notification reader.
#include <gtest/gtest.h>

#include "zadazi/iq/tctoken_nodes.h"

namespace zadazi::iq {
namespace {

using binary::Node;
using binary::NodeBuilder;
using Bytes = std::vector<std::uint8_t>;

Node token(std::optional<std::string> type, std::optional<std::string> t, std::optional<Bytes> bytes,
           std::string_view tag = "token") {
  NodeBuilder b(tag);
  if (type) b.attr_string_core("type", *type);
  if (t) b.attr_string_core("t", *t);
  if (bytes) b.bytes_content(*bytes);
  return b.build();
}

Node notification(std::vector<Node> tokens) {
  NodeBuilder list("tokens");
  list.children(std::move(tokens));
  NodeBuilder n("notification");
  n.attr_string_core("type", "privacy_token");
  n.children(std::vector<Node>{NodeBuilder("other").build(), list.build()});
  return n.build();
}

TEST(TcTokenNodes, ChildrenCarryTheTokenBytes) {
  const Bytes three{1, 2, 3};
  const auto tc = tctoken_child_node(three);
  EXPECT_EQ(tc.tag.view(), "tctoken");
  EXPECT_TRUE(tc.attrs.empty());
  ASSERT_NE(tc.bytes(), nullptr);
  EXPECT_EQ(*tc.bytes(), three);
  const auto cs = cstoken_child_node({});
  EXPECT_EQ(cs.tag.view(), "cstoken");
  ASSERT_NE(cs.bytes(), nullptr);
  EXPECT_TRUE(cs.bytes()->empty());
}

TEST(PrivacyTokenNotification, TokensInOrderAndWhatIsPassedOver) {
  const auto read = parse_privacy_token_notification(notification({
      token("trusted_contact", "100", Bytes{1}),
      token(std::nullopt, std::nullopt, Bytes{9}),              // no type: passed over, even without t
      token("other", "zz", Bytes{9}),                           // another type
      token("trusted_contact", "1", std::nullopt, "not_token"),  // another tag
      token("trusted_contact", "+42", Bytes{2}),
      token("trusted_contact", "-1", Bytes{3}),
      token("trusted_contact", "7", std::nullopt),  // no binary content: skipped with a warning
      token("trusted_contact", "5000000000", Bytes{4}),
  }));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::vector<TcToken>{{Bytes{1}, 100}, {Bytes{2}, 42}, {Bytes{3}, -1}, {Bytes{4}, 5'000'000'000}}));
}

TEST(PrivacyTokenNotification, Refusals) {
  struct Row {
    Node notification;
    std::string error;
  };
  Row rows[] = {
      {NodeBuilder("notification").build(), "<tokens> child not found"},
      {notification({token("trusted_contact", std::nullopt, Bytes{1})}), "missing required attribute t"},
      {notification({token("trusted_contact", "12a", Bytes{1})}),
       "invalid timestamp '12a' in privacy_token notification: invalid digit found in string"},
      {notification({token("trusted_contact", "", std::nullopt)}),
       "invalid timestamp '' in privacy_token notification: cannot parse integer from empty string"},
      {notification({token("trusted_contact", "1", Bytes{1}), token("trusted_contact", "99999999999999999999", Bytes{2})}),
       "invalid timestamp '99999999999999999999' in privacy_token notification: number too large to fit in target type"},
  };
  for (const auto& row : rows) {
    const auto read = parse_privacy_token_notification(row.notification);
    ASSERT_FALSE(read) << row.error;
    EXPECT_EQ(read.error(), row.error);
  }
  const auto empty = parse_privacy_token_notification(notification({token("x", "1", Bytes{1}, "other")}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zadazi::iq
