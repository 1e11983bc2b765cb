#include "orvalis/routing/stanza_checks.h"

#include <gtest/gtest.h>

#include "platform/log/testing.h"

namespace orvalis::client {
namespace {

using handlers::parse_stanza_tag;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;

Node stanza(std::string tag, std::vector<std::pair<std::string, std::string>> attrs) {
  return NodeBuilder(tag).attrs(std::move(attrs)).build();
}

TEST(StanzaChecksTest, WhichStanzasNeedATransportAck) {
  struct Case {
    Node node;
    bool expected;
  };
  const Case cases[] = {
      {stanza("receipt", {{"id", "1"}, {"from", "1@s.whatsapp.net"}}), true},
      {stanza("receipt", {{"id", "1"}}), false},                        // no from
      {stanza("notification", {{"from", "1@s.whatsapp.net"}}), false},  // no id
      {stanza("notification", {{"id", "1"}, {"from", "1@s.whatsapp.net"}}), true},
      {stanza("call", {{"id", "1"}, {"from", "1@s.whatsapp.net"}}), true},
      {stanza("message", {{"id", "1"}, {"from", "1@s.whatsapp.net"}}), false},
      {stanza("message", {{"id", "1"}, {"from", "status@broadcast"}}), true},
      {stanza("message", {{"id", "1"}, {"from", "1@newsletter"}}), true},
      {stanza("message", {{"id", "1"}, {"from", "not an address@@"}}), false},
      {stanza("status", {{"id", "1"}, {"from", "1@s.whatsapp.net"}}), true},
      {stanza("status", {{"id", "1"}, {"from", "1@newsletter"}}), false},
      {stanza("status", {{"id", "1"}, {"from", "@@"}}), true},
      {stanza("iq", {{"id", "1"}, {"from", "s.whatsapp.net"}}), false},
      {stanza("presence", {{"id", "1"}, {"from", "1@s.whatsapp.net"}}), false},
      {stanza("bogus", {{"id", "1"}, {"from", "1@s.whatsapp.net"}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_transport_ack(c.node, parse_stanza_tag(c.node.tag.view())), c.expected)
        << zadazi::binary::node_log_summary(c.node) << " from "
        << c.node.attr_string_owned("from").value_or("-").view();
  }
}

TEST(StanzaChecksTest, InlineOrOwnTask) {
  struct Case {
    const char* name;
    InlineSettings settings;
    Node node;
    bool expected;
  };
  const Node gp2 = stanza("notification", {{"type", "w:gp2"}, {"from", "123-456@g.us"}});
  const Case cases[] = {
      {"ack, nobody listens", {}, stanza("ack", {}), true},
      {"ack, acks subscribed", {.ack_event_wanted = true}, stanza("ack", {}), false},
      {"ack, raw stanzas", {.raw_stanzas = true}, stanza("ack", {}), false},
      {"receipt", {}, stanza("receipt", {}), true},
      {"receipt, direct acks", {.direct_ack = true}, stanza("receipt", {}), false},
      {"receipt, receipts subscribed", {.receipt_event_wanted = true}, stanza("receipt", {}), false},
      {"group notification", {}, gp2, true},
      {"group notification, other mode", {.group_notification_mode = 1}, gp2, false},
      {"status from a user", {}, stanza("status", {{"from", "1@s.whatsapp.net"}}), true},
      {"status from a newsletter", {}, stanza("status", {{"from", "1@newsletter"}}), false},
      {"message", {}, stanza("message", {}), true},
      {"iq", {}, stanza("iq", {}), false},
      {"unknown tag", {}, stanza("bogus", {}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(process_inline(c.settings, c.node), c.expected) << c.name;
}

TEST(StanzaChecksTest, OrderedGroupPathNeedsAnAddressFrom) {
  EXPECT_TRUE(takes_ordered_group_path(0, stanza("notification", {{"type", "w:gp2"}, {"from", "123-456@g.us"}})));
  EXPECT_FALSE(takes_ordered_group_path(0, stanza("notification", {{"type", "w:gp2"}, {"from", "@@x"}})));
  EXPECT_FALSE(takes_ordered_group_path(0, stanza("notification", {{"type", "w:gp2"}})));
  EXPECT_FALSE(takes_ordered_group_path(0, stanza("notification", {{"type", "devices"}, {"from", "1@g.us"}})));
  EXPECT_FALSE(takes_ordered_group_path(0, stanza("message", {{"type", "w:gp2"}, {"from", "1@g.us"}})));
}

class Taker final : public StanzaInterceptor {
 public:
  Taker(bool takes, int& offered) : takes_(takes), offered_(offered) {}
  bool intercept(const SharedReceived&) override {
    ++offered_;
    return takes_;
  }

 private:
  bool takes_;
  int& offered_;
};

TEST(StanzaChecksTest, FirstInterceptorThatTakesEndsTheRound) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Debug);
  int a = 0, b = 0, c = 0;
  InterceptorList list;
  EXPECT_TRUE(list.empty());
  list.add(std::make_shared<Taker>(false, a));
  list.add(std::make_shared<Taker>(true, b));
  list.add(std::make_shared<Taker>(true, c));
  auto received = std::make_shared<const ReceivedNode>(ReceivedNode{stanza("receipt", {}), {}});
  EXPECT_TRUE(list.run(received));
  EXPECT_EQ(std::tuple(a, b, c), std::tuple(1, 1, 0));
  auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Stanza <receipt> taken by an interceptor");
}

}  // namespace
}  // namespace orvalis::client
