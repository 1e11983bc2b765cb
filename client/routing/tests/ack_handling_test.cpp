#include "orvalis/routing/ack_handling.h"

#include <gtest/gtest.h>

#include "platform/log/testing.h"

namespace orvalis::client {
namespace {

using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;

class FakeAcks final : public AckContext {
 public:
  WaiterTable table;
  bool wants = true;
  std::vector<MessageAckEvent> events;
  std::vector<std::string> lid_refreshes;
  std::uint64_t generation = 1;
  std::vector<std::pair<std::optional<std::string>, std::string>> repairs;

  WaiterTable& ack_waiters() override { return table; }
  bool wants_message_ack_events() override { return wants; }
  void publish_message_ack(MessageAckEvent e) override { events.push_back(std::move(e)); }
  void refresh_lid(const zadazi::binary::Jid& a) override { lid_refreshes.push_back(a.to_string()); }
  std::uint64_t current_generation() override { return generation; }
  void start_phash_repair(PhashCheck, std::optional<std::string> id, std::string phash) override {
    repairs.emplace_back(std::move(id), std::move(phash));
  }
};

SharedNode ack(std::vector<std::pair<std::string, std::string>> attrs) {
  return std::make_shared<const Node>(NodeBuilder("ack").attrs(std::move(attrs)).build());
}

TEST(AckHandlingTest, NackHintsAndEvents) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  struct Case {
    std::string error;
    std::string starts_with;
  };
  for (const auto& c : {Case{"463", "Received 463 (MissingTcToken) nack: "},
                        Case{"479", "Received 479 (SmaxInvalid) nack: "}, Case{"400", "Received nack: "}}) {
    FakeAcks ctx;
    resolve_ack_waiter(ctx, ack({{"error", c.error}}));  // no id: the hint and nothing else
    auto records = logger.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "Client/Ack");
    EXPECT_TRUE(records[0].message.starts_with(c.starts_with)) << records[0].message;
    EXPECT_TRUE(ctx.events.empty());
  }
  FakeAcks ctx;
  resolve_ack_waiter(
      ctx,
      ack({{"id", "A"}, {"class", "message"}, {"from", "1@s.whatsapp.net"}, {"t", "+1700000000"}, {"error", "400"}}));
  ASSERT_EQ(ctx.events.size(), 1u);
  EXPECT_EQ(ctx.events[0].id, "A");
  EXPECT_EQ(ctx.events[0].ack_class, "message");
  ASSERT_TRUE(ctx.events[0].from);
  EXPECT_EQ(ctx.events[0].from->user.view(), "1");
  EXPECT_EQ(ctx.events[0].time, std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  EXPECT_EQ(ctx.events[0].error, "400");
  ctx.wants = false;
  resolve_ack_waiter(ctx, ack({{"id", "B"}}));
  EXPECT_EQ(ctx.events.size(), 1u);
}

TEST(AckHandlingTest, AckTimes) {
  EXPECT_EQ(read_ack_time("-5"), std::chrono::sys_seconds(std::chrono::seconds(-5)));
  EXPECT_EQ(read_ack_time("12"), std::chrono::sys_seconds(std::chrono::seconds(12)));
  for (std::string_view bad : {"", "+", "++1", "1x", " 1", "99999999999999999999"})
    EXPECT_FALSE(read_ack_time(bad)) << bad;
}

TEST(AckHandlingTest, WaitersByKind) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  FakeAcks ctx;
  auto [tx, rx] = zadazi::runtime::make_oneshot<SharedNode>();
  ctx.table.insert_if_absent("n", NodeWaiter{std::move(tx)});
  resolve_ack_waiter(ctx, ack({{"id", "n"}}));
  auto got = rx.try_receive();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((**got)->attr("id")->as_str().view(), "n");

  ctx.table.insert_if_absent("s", StreamingWaiter{[](StreamingInput) { FAIL() << "a streaming waiter gets no ack"; }});
  resolve_ack_waiter(ctx, ack({{"id", "s"}}));
  EXPECT_EQ(ctx.table.size(), 0u);
  EXPECT_EQ(ctx.table.streaming_count(), 0u);
  auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "ack id collided with a pending streaming IQ waiter; dropping the waiter");
}

TEST(AckHandlingTest, ParticipantHashChecks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::optional<std::uint64_t> bound;
    std::size_t repairs;
  };
  const Case cases[] = {
      {"equal hash", {{"id", "p"}, {"phash", "2:abc"}}, std::nullopt, 0},
      {"no hash", {{"id", "p"}}, std::nullopt, 0},
      {"different hash", {{"id", "p"}, {"phash", "2:xyz"}}, std::nullopt, 1},
      {"different hash, old connection", {{"id", "p"}, {"phash", "2:xyz"}}, 0, 0},
      {"different hash, this connection", {{"id", "p"}, {"phash", "2:xyz"}}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAcks ctx;
    ctx.table.insert_if_absent("p", PhashCheck{"2:abc", c.bound, nullptr, "g"});
    resolve_ack_waiter(ctx, ack(c.attrs));
    EXPECT_EQ(ctx.repairs.size(), c.repairs);
    if (c.repairs) {
      EXPECT_EQ(ctx.repairs[0], std::pair(std::optional<std::string>("p"), std::string("2:xyz")));
    }
  }
}

TEST(AckHandlingTest, LidRefreshOnlyForTrue) {
  FakeAcks ctx;
  resolve_ack_waiter(ctx, ack({{"refresh_lid", "yes"}, {"from", "1@s.whatsapp.net"}}));
  resolve_ack_waiter(ctx, ack({{"refresh_lid", "true"}, {"from", "@@"}}));
  EXPECT_TRUE(ctx.lid_refreshes.empty());
  resolve_ack_waiter(ctx, ack({{"refresh_lid", "true"}, {"from", "1@s.whatsapp.net"}}));
  EXPECT_EQ(ctx.lid_refreshes, std::vector<std::string>{"1@s.whatsapp.net"});
}

}  // namespace
}  // namespace orvalis::client
