#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/iq/privacy.h"
#include "zadazi/iq/usync_protocol.h"

namespace zadazi::iq {
namespace {

TEST(UsyncProtocolTest, WireNamesFollowDiscriminantOrder) {
  constexpr std::string_view kNames[] = {"feature", "devices",  "contact",           "picture",
                                         "status",  "business", "disappearing_mode", "lid",
                                         "bot",     "username", "text_status"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    EXPECT_EQ(wire_name(static_cast<UsyncProtocolKind>(i)), kNames[i]) << "discriminant " << i;
  }
  EXPECT_EQ(static_cast<int>(UsyncProtocolKind::TextStatus), 10);
}

TEST(Privacy, FindsFirstEntryOfCategory) {
  const std::vector<PrivacySetting> list = {
      {"all", privacy_category_from_wire("last")},
      {"none", privacy_category_from_wire("readreceipts")},
      {"x", privacy_category_from_wire("futurething")},
      {"all", privacy_category_from_wire("readreceipts")},
  };
  const auto* rr = find_privacy_setting(list, PrivacyCategoryName::ReadReceipts);
  ASSERT_NE(rr, nullptr);
  EXPECT_EQ(rr->value, "none");
  const auto* free = find_privacy_setting(list, std::string("futurething"));
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(free->value, "x");
  EXPECT_EQ(find_privacy_setting(list, PrivacyCategoryName::Online), nullptr);
  EXPECT_EQ(find_privacy_setting(list, std::string("FutureThing")), nullptr);
  for (int i = 0; i <= static_cast<int>(PrivacyCategoryName::Defense); ++i) {
    const auto name = static_cast<PrivacyCategoryName>(i);
    EXPECT_EQ(privacy_category_from_wire(privacy_category_wire_name(name)), PrivacyCategory(name));
  }
}

TEST(Privacy, ParsesTheReplyStrictlyKeepingUnknownWords) {
  using binary::Node;
  using binary::NodeBuilder;
  const auto category = [](std::optional<std::string> name, std::optional<std::string> value) {
    NodeBuilder b("category");
    if (name) b.attr_string_core("name", *name);
    if (value) b.attr_string_core("value", *value);
    return b.build();
  };
  const auto reply = [](std::vector<Node> children) {
    return NodeBuilder("iq")
        .attr_str_core("type", "result")
        .children({NodeBuilder("privacy").children(std::move(children)).build()})
        .build();
  };
  auto got = parse_privacy_settings(reply({category("last", "contacts"), NodeBuilder("note").build(),
                                           category("Online", "match_last_seen"), category("groupadd", "brand_new")}));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].category, PrivacyCategory(PrivacyCategoryName::Last));
  EXPECT_EQ((*got)[0].value, "contacts");
  EXPECT_EQ((*got)[1].category, PrivacyCategory(std::string("Online")));
  EXPECT_EQ((*got)[2].value, "brand_new");

  auto empty = parse_privacy_settings(reply({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const std::pair<Node, std::string_view> refused[] = {
      {NodeBuilder("iq").attr_str_core("type", "result").build(), "<privacy> child not found"},
      {reply({category("last", "all"), category(std::nullopt, "all")}), "missing name in category"},
      {reply({category("last", std::nullopt)}), "missing value in category"},
  };
  for (const auto& [node, text] : refused) {
    auto r = parse_privacy_settings(node);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, text);
  }
}

}  // namespace
}  // namespace zadazi::iq
