#include "orvalis/send/stanza_children.h"

#include <gtest/gtest.h>

#include "message_schema/interactive.schema.h"
#include "message_schema/message.schema.h"

namespace orvalis::send::children_test {
namespace {

using message_schema::Message;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;

const Jid kUser("15551234567", JidServer::Pn);
const Jid kGroup("120363000000000001", JidServer::Group);
constexpr std::uint64_t kNow = 1'700'000'000;

Message native_flow(std::vector<std::optional<std::string>> names) {
  Message m;
  auto& list = m.interactive_message.emplace().button_list.emplace();
  for (auto& n : names) list.buttons.emplace_back().name = n;
  return m;
}

std::string attr(const Node& n, std::string_view key) {
  auto v = n.attr_string_owned(key);
  return v ? std::string(v->view()) : std::string("<none>");
}

TEST(BizNode, NamedFlowsMapTheirFirstButton) {
  struct Row {
    std::string button;
    std::string flow;
  };
  const Row rows[] = {{"payment_info", "payment_info"},        {"review_order", "order_status"},
                      {"order_status", "order_status"},        {"review_and_pay", "order_details"},
                      {"payment_status", "payment_status"},    {"payment_method", "payment_method"},
                      {"payment_reminder", "payment_reminder"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.button);
    auto biz = build_biz_node(native_flow({r.button, std::string("other")}), kNow);
    ASSERT_TRUE(biz);
    EXPECT_EQ(biz->tag.view(), "biz");
    ASSERT_EQ(biz->attrs.size(), 4u);
    EXPECT_EQ(biz->attrs[0].key.view(), "actual_actors");
    EXPECT_EQ(attr(*biz, "actual_actors"), "2");
    EXPECT_EQ(attr(*biz, "host_storage"), "2");
    EXPECT_EQ(attr(*biz, "privacy_mode_ts"), std::to_string(kNow - 77980457));
    EXPECT_EQ(biz->attrs[3].key.view(), "native_flow_name");
    EXPECT_EQ(attr(*biz, "native_flow_name"), r.flow);
    EXPECT_FALSE(biz->children());
  }
}

TEST(BizNode, AnUnknownFirstButtonGivesTheGenericForm) {
  auto biz = build_biz_node(native_flow({std::string("cta_url")}), kNow);
  ASSERT_TRUE(biz);
  EXPECT_FALSE(biz->attr("native_flow_name"));
  ASSERT_TRUE(biz->children());
  ASSERT_EQ(biz->children()->size(), 2u);
  const Node& interactive = (*biz->children())[0];
  EXPECT_EQ(interactive.tag.view(), "interactive");
  EXPECT_EQ(attr(interactive, "type"), "native_flow");
  EXPECT_EQ(attr(interactive, "v"), "1");
  const Node* flow = interactive.child_by_tag("native_flow");
  ASSERT_TRUE(flow);
  EXPECT_EQ(attr(*flow, "v"), "9");
  EXPECT_EQ(attr(*flow, "name"), "mixed");
  EXPECT_EQ((*biz->children())[1].tag.view(), "quality_control");
  EXPECT_EQ(attr((*biz->children())[1], "source_type"), "third_party");
}

TEST(BizNode, WhatGivesNoNode) {
  struct Row {
    const char* name;
    Message message;
  };
  std::vector<Row> rows;
  rows.push_back({"no interactive content", Message{}});
  rows.push_back({"first button without a name", native_flow({std::nullopt, std::string("payment_info")})});
  {
    Message m;
    m.interactive_message.emplace().body.emplace().field1 = "hello";
    rows.push_back({"body but no kind", std::move(m)});
  }
  {
    Message m;
    auto& im = m.interactive_message.emplace();
    im.body.emplace().field1 = "hello";
    im.field4.emplace();
    rows.push_back({"kind field 4", std::move(m)});
  }
  {
    Message m;
    auto& im = m.interactive_message.emplace();
    im.field5.emplace();
    im.body.emplace().field1 = "";
    rows.push_back({"kind 5 with an empty body only", std::move(m)});
  }
  {
    Message inner = native_flow({std::string("payment_info")});
    Message m;
    m.wrapper_62.emplace().message = std::move(inner);
    rows.push_back({"under wrapper 62", std::move(m)});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(build_biz_node(r.message, kNow));
  }
}

TEST(BizNode, GenericFormsByVisibleContentAndNestedWrappers) {
  Message with_body;
  {
    auto& im = with_body.interactive_message.emplace();
    im.carousel.emplace();
    im.body.emplace().field1 = "hello";
  }
  EXPECT_TRUE(build_biz_node(with_body, kNow));
  Message with_image;
  {
    auto& im = with_image.interactive_message.emplace();
    im.field5.emplace();
    im.header.emplace().image.emplace();
  }
  EXPECT_TRUE(build_biz_node(with_image, kNow));
  // Field 31 around a field-40 wrapper around the content.
  Message nested;
  Message wrapper;
  wrapper.wrapper_40.emplace().message = native_flow({std::string("review_and_pay")});
  nested.field31.emplace().message = std::move(wrapper);
  auto biz = build_biz_node(nested, kNow);
  ASSERT_TRUE(biz);
  EXPECT_EQ(attr(*biz, "native_flow_name"), "order_details");
}

TEST(BizNode, PrivacyModeTimeAtItsEpoch) {
  const std::pair<std::uint64_t, std::string> rows[] = {{0, "0"}, {77980456, "0"}, {77980457, "0"}, {77980458, "1"}};
  for (const auto& [now, ts] : rows) {
    auto biz = build_biz_node(native_flow({std::string("payment_info")}), now);
    ASSERT_TRUE(biz);
    EXPECT_EQ(attr(*biz, "privacy_mode_ts"), ts) << now;
  }
}

std::vector<std::string> tags(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.emplace_back(n.tag.view());
  return out;
}

TEST(DerivedChildren, BotMarkerOnlyForNamedFlowsOutsideGroups) {
  auto named = build_biz_node(native_flow({std::string("review_and_pay")}), kNow);
  auto generic = build_biz_node(native_flow({std::string("x")}), kNow);
  Node meta("meta");
  Node extra("custom");

  auto user = assemble_derived_children(kUser, meta, named, {extra});
  ASSERT_TRUE(user);
  EXPECT_EQ(tags(*user), (std::vector<std::string>{"meta", "bot", "biz", "custom"}));
  EXPECT_EQ(attr((*user)[1], "biz_bot"), "1");

  auto group = assemble_derived_children(kGroup, meta, named, {extra});
  ASSERT_TRUE(group);
  EXPECT_EQ(tags(*group), (std::vector<std::string>{"meta", "biz", "custom"}));

  // Beside a generic biz node a caller's "bot" is accepted.
  auto generic_user = assemble_derived_children(kUser, std::nullopt, generic, {Node("bot")});
  ASSERT_TRUE(generic_user);
  EXPECT_EQ(tags(*generic_user), (std::vector<std::string>{"biz", "bot"}));
}

TEST(DerivedChildren, ClashesWithDerivedChildren) {
  auto named = build_biz_node(native_flow({std::string("payment_info")}), kNow);
  auto biz = assemble_derived_children(kUser, std::nullopt, named, {Node("bot"), Node("biz")});
  ASSERT_FALSE(biz);
  EXPECT_EQ(biz.error().message(),
            "extra stanza child <biz> conflicts with the one this send derives from the message");
  auto bot = assemble_derived_children(kUser, std::nullopt, named, {Node("bot")});
  ASSERT_FALSE(bot);
  EXPECT_EQ(bot.error().message(),
            "extra stanza child <bot> conflicts with the one this send derives from the message");
  // Without derived children nothing is checked.
  auto plain = assemble_derived_children(kUser, std::nullopt, std::nullopt, {Node("biz"), Node("bot")});
  ASSERT_TRUE(plain);
  EXPECT_EQ(tags(*plain), (std::vector<std::string>{"biz", "bot"}));
}

TEST(ReservedChildren, OnlyWholeReservedTags) {
  for (const char* tag : {"enc", "plaintext", "participants", "device-identity"}) {
    std::vector<Node> extra{Node("meta"), Node(tag)};
    auto r = check_reserved_extra_children(extra);
    ASSERT_FALSE(r) << tag;
    EXPECT_EQ(r.error().message(), std::string("extra stanza child <") + tag + "> is reserved by the send pipeline");
  }
  std::vector<Node> fine{Node("encx"), Node("en"), Node("participant"), Node("meta")};
  EXPECT_TRUE(check_reserved_extra_children(fine));
  EXPECT_TRUE(check_reserved_extra_children({}));
}

}  // namespace
}  // namespace orvalis::send::children_test
