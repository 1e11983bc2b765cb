#include "orvalis/routing/incoming.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include "orvalis/handlers/vocabulary.h"
#include "orvalis/routing/ack_handling.h"
#include "platform/log/testing.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;
using Attrs = std::vector<std::pair<std::string, std::string>>;

class Recorder final : public handlers::StanzaHandler {
 public:
  Recorder(std::string_view tag, std::vector<std::string>& log, bool result) : tag_(tag), log_(log), result_(result) {}
  std::string_view tag() const noexcept override { return tag_; }
  Task<bool> handle(std::shared_ptr<Client>, SharedReceived, bool&) const override {
    log_.push_back("router:" + std::string(tag_));
    co_return result_;
  }

 private:
  std::string_view tag_;
  std::vector<std::string>& log_;
  bool result_;
};

class FakeAcks final : public AckContext {
 public:
  explicit FakeAcks(WaiterTable& t, std::vector<std::string>& log) : table_(t), log_(log) {}
  WaiterTable& ack_waiters() override {
    log_.push_back("ack");
    return table_;
  }
  bool wants_message_ack_events() override { return false; }
  void publish_message_ack(MessageAckEvent) override {}
  void refresh_lid(const zadazi::binary::Jid&) override {}
  std::uint64_t current_generation() override { return 0; }
  void start_phash_repair(PhashCheck, std::optional<std::string>, std::string) override {}

 private:
  WaiterTable& table_;
  std::vector<std::string>& log_;
};

class FakeRoute final : public RouteLink {
 public:
  zadazi::runtime::TestRuntime rt;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  bool raw = false, expected_disconnect = false, node_waiters = false, notification_result = true,
       withhold_in_message = false;
  NotificationCapture capture;
  std::vector<std::string> log;  // what ran, in order
  WaiterTable table;
  FakeAcks acks{table, log};
  OfflineSyncProgress offline;
  InterceptorList interceptors;
  handlers::Router router;
  std::vector<std::pair<std::uint64_t, bool>> offline_items;
  std::vector<std::uint64_t> released;  // the generations of the message-like items that finished
  int shutdowns = 0;

  explicit FakeRoute(std::vector<std::pair<std::string_view, bool>> handlers_and_results = {}) {
    if (handlers_and_results.empty())
      for (auto tag : handlers::kStanzaHandlerTags) handlers_and_results.emplace_back(tag, true);
    for (auto [tag, result] : handlers_and_results)
      router.register_handler(std::make_shared<Recorder>(tag, log, result));
  }

  zadazi::runtime::Runtime& route_runtime() override { return rt; }
  std::shared_ptr<const std::atomic<std::uint64_t>> route_generation_cell() override { return generation; }
  bool route_raw_stanzas() override { return raw; }
  void route_publish_raw(const SharedReceived&) override { log.push_back("raw"); }
  bool route_expected_disconnect() override { return expected_disconnect; }
  void route_notify_connection_shutdown() override { ++shutdowns; }
  bool route_has_node_waiters() override { return node_waiters; }
  void route_notify_node_waiters(const SharedNode&) override { log.push_back("node-waiters"); }
  WaiterTable& route_waiters() override { return table; }
  AckContext& route_acks() override { return acks; }
  std::uint8_t route_group_notification_mode() override { return 0; }
  OfflineSyncProgress& route_offline() override { return offline; }
  const InterceptorList& route_interceptors() override { return interceptors; }
  const handlers::Router& route_router() override { return router; }
  std::shared_ptr<Client> route_client() override { return nullptr; }
  Task<void> route_handle_message(SharedReceived, bool& withhold) override {
    log.push_back("message");
    if (withhold_in_message) withhold = true;
    co_return;
  }
  Task<void> route_handle_iq(SharedReceived) override {
    log.push_back("iq");
    co_return;
  }
  void route_handle_receipt(SharedReceived) override { log.push_back("receipt"); }
  Task<NotificationCapture> route_capture_notification(SharedReceived) override {
    log.push_back("capture");
    co_return capture;
  }
  Task<bool> route_handle_notification(SharedReceived, bool&) override {
    log.push_back("notification");
    co_return notification_result;
  }
  void route_send_ack_for_stanza(const SharedReceived&) override { log.push_back("ack-for-stanza"); }
  Task<void> route_queue_transport_ack(SharedReceived, ScopeRef) override {
    log.push_back("transport-ack");
    co_return;
  }
  void route_note_offline_item(std::uint64_t remaining, bool message_like) override {
    offline_items.emplace_back(remaining, message_like);
  }
  void route_release_offline_item(std::uint64_t g) override { released.push_back(g); }

  void feed(Node node, ScopeRef scope = nullptr) {
    rt.spawn_detached(process_incoming_node(*this, ReceivedNode{std::move(node), {}}, std::move(scope)));
    rt.run_until_idle();
  }
};

Node stanza(std::string tag, Attrs attrs = {}, std::vector<Node> children = {}) {
  auto b = NodeBuilder(tag).attrs(std::move(attrs));
  if (!children.empty()) b.children(std::move(children));
  return b.build();
}

const Attrs kIdFrom = {{"id", "1"}, {"from", "1@s.whatsapp.net"}};

TEST(IncomingTest, EveryTagReachesItsHandler) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  struct Case {
    Node node;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {stanza("message", kIdFrom), {"message"}},
      {stanza("receipt", kIdFrom), {"receipt", "transport-ack"}},
      {stanza("iq", {{"id", "1"}, {"type", "get"}, {"from", "s.whatsapp.net"}}), {"iq"}},
      {stanza("notification", kIdFrom), {"capture", "notification", "transport-ack"}},
      {stanza("ack", {{"id", "1"}}), {"ack"}},
      {stanza("call", kIdFrom), {"router:call", "transport-ack"}},
      {stanza("chatstate", kIdFrom), {"router:chatstate"}},
      {stanza("failure"), {"router:failure"}},
      {stanza("ib"), {"router:ib"}},
      {stanza("presence", kIdFrom), {"router:presence"}},
      {stanza("stream:error"), {"router:stream:error"}},
      {stanza("success"), {"router:success"}},
      // A status from a user is acknowledged by the receive path itself: no transport ack.
      {stanza("status", kIdFrom), {"message"}},
      // Unhandled: warned, and answered only with both id and from.
      {stanza("error", kIdFrom), {"ack-for-stanza"}},
      {stanza("error", {{"id", "1"}}), {}},
      {stanza("bogus", kIdFrom), {"ack-for-stanza"}},
      {stanza("Message", kIdFrom), {"ack-for-stanza"}},
      {stanza("status", {{"id", "1"}, {"from", "1@newsletter"}}), {"ack-for-stanza"}},
  };
  for (const auto& c : cases) {
    FakeRoute route;
    route.feed(c.node);
    EXPECT_EQ(route.log, c.expected) << c.node.tag.view();
    const bool unhandled = c.node.tag.view() == "error" || c.node.tag.view() == "bogus" ||
                           c.node.tag.view() == "Message" || attr_text_is(c.node, "from", "1@newsletter");
    auto records = logger.take();
    if (unhandled) {
      ASSERT_EQ(records.size(), 1u) << c.node.tag.view();
      EXPECT_TRUE(records[0].message.starts_with("Received unknown top-level node: "));
    } else {
      EXPECT_TRUE(records.empty()) << c.node.tag.view();
    }
  }
}

TEST(IncomingTest, HandlerDecisionsAboutTheTransportAck) {
  {
    FakeRoute route;
    route.notification_result = false;
    route.feed(stanza("notification", kIdFrom));
    EXPECT_EQ(route.log, (std::vector<std::string>{"capture", "notification"}));
  }
  {
    FakeRoute route({{"call", false}});
    route.feed(stanza("call", kIdFrom));
    EXPECT_EQ(route.log, (std::vector<std::string>{"router:call", "ack-for-stanza"}));
  }
  {
    FakeRoute route;
    route.capture.ended = true;
    route.feed(stanza("notification", kIdFrom));
    EXPECT_EQ(route.log, std::vector<std::string>{"capture"});
  }
  {
    FakeRoute route;
    route.capture.generation = 0;  // bound to an older connection
    route.feed(stanza("notification", kIdFrom));
    EXPECT_EQ(route.log, std::vector<std::string>{"capture"});
  }
  {
    FakeRoute route;
    route.withhold_in_message = true;
    route.feed(stanza("message", {{"id", "1"}, {"from", "1@newsletter"}}));
    EXPECT_EQ(route.log, std::vector<std::string>{"message"});
  }
  {
    FakeRoute route;
    route.feed(stanza("message", {{"id", "1"}, {"from", "1@newsletter"}}));
    EXPECT_EQ(route.log, (std::vector<std::string>{"message", "transport-ack"}));
  }
}

TEST(IncomingTest, IqRepliesGoToTheirWaitersOnly) {
  FakeRoute route;
  auto [tx, rx] = zadazi::runtime::make_oneshot<SharedNode>();
  route.table.insert_if_absent("q1", NodeWaiter{std::move(tx)});
  route.feed(stanza("iq", {{"id", "q1"}, {"type", "result"}}));
  EXPECT_TRUE(route.log.empty());
  auto got = rx.try_receive();
  ASSERT_TRUE(got && got->has_value());
  route.feed(stanza("iq", {{"id", "q2"}, {"type", "result"}}));  // nobody waits: an ordinary iq
  EXPECT_EQ(route.log, std::vector<std::string>{"iq"});
}

TEST(IncomingTest, StreamEndRetiredScopeAndRawEvents) {
  FakeRoute route;
  route.feed(stanza("xmlstreamend", kIdFrom));
  EXPECT_EQ(route.shutdowns, 1);
  EXPECT_TRUE(route.log.empty());

  auto retired = std::make_shared<NotificationScope>();
  retired->retire();
  route.raw = true;
  route.feed(stanza("receipt", kIdFrom), retired);
  EXPECT_TRUE(route.log.empty());

  route.node_waiters = true;
  route.feed(stanza("receipt", kIdFrom));
  EXPECT_EQ(route.log, (std::vector<std::string>{"raw", "node-waiters", "receipt", "transport-ack"}));
  route.log.clear();
  route.feed(stanza("ack", {{"id", "1"}}));  // with the raw switch on, acks take the full road
  EXPECT_EQ(route.log, (std::vector<std::string>{"raw", "node-waiters", "ack"}));
}

TEST(IncomingTest, OrderedGroupNotificationsGoToTheirChatQueue) {
  FakeRoute route;
  route.feed(stanza("notification", {{"id", "1"}, {"type", "w:gp2"}, {"from", "123-456@g.us"}}));
  EXPECT_EQ(route.log, std::vector<std::string>{"message"});
  route.log.clear();
  route.feed(stanza("notification", {{"id", "1"}, {"type", "w:gp2"}, {"from", "@@"}}));
  EXPECT_EQ(route.log, (std::vector<std::string>{"capture", "notification", "transport-ack"}));
}

class TakeAll final : public StanzaInterceptor {
 public:
  bool intercept(const SharedReceived&) override { return true; }
};

TEST(IncomingTest, InterceptorsTakeStanzasButNotPingsOrLoginStanzas) {
  FakeRoute route;
  route.interceptors.add(std::make_shared<TakeAll>());
  route.feed(stanza("receipt", kIdFrom));
  EXPECT_EQ(route.log, std::vector<std::string>{"transport-ack"});
  route.log.clear();
  route.feed(stanza("iq", {{"id", "p"}, {"type", "get"}, {"xmlns", "urn:xmpp:ping"}}));
  route.feed(stanza("success"));
  EXPECT_EQ(route.log, (std::vector<std::string>{"iq", "router:success"}));
}

TEST(IncomingTest, OfflineSyncCounting) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Trace);
  struct Count {
    std::string text;
    bool active;
  };
  for (const auto& c : {Count{"0", false}, Count{"+5", true}, Count{"-5", false}, Count{"5x", false},
                        Count{"99999999999999999999", false}}) {
    FakeRoute route;
    route.feed(stanza("ib", {}, {stanza("offline_preview", {{"count", c.text}})}));
    EXPECT_EQ(route.offline.active.load(), c.active) << c.text;
  }
  (void)logger.take();

  FakeRoute route;
  route.feed(stanza("ib", {}, {stanza("offline_preview", {{"count", "120"}})}));
  auto started = logger.take();
  EXPECT_TRUE(std::any_of(started.begin(), started.end(),
                          [](const auto& r) { return r.message == "Sync STARTED: Expecting 120 items."; }));
  route.rt.advance(1250ms);
  for (int i = 1; i <= 120; ++i)
    route.feed(stanza("message", {{"id", "m"}, {"from", "1@s.whatsapp.net"}, {"offline", "1"}}));
  std::vector<std::string> lines;
  for (auto& r : logger.take())
    if (r.target == "Client/OfflineSync") lines.push_back(r.message);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Sync Progress: 50/120", "Sync Progress: 100/120", "Sync Progress: 120/120",
                                      "Sync COMPLETED: Processed 120 items in 1.25s."}));
  EXPECT_FALSE(route.offline.active.load());
  ASSERT_EQ(route.offline_items.size(), 120u);
  EXPECT_EQ(route.offline_items.back(), (std::pair<std::uint64_t, bool>(0, true)));
  // Each message gave its slot back, for the generation it arrived on.
  EXPECT_EQ(route.released, std::vector<std::uint64_t>(120, route.generation->load()));
  // An ack while the sync was active takes the full road: counted.
  FakeRoute acks;
  acks.feed(stanza("ib", {}, {stanza("offline_preview", {{"count", "3"}})}));
  acks.feed(stanza("ack", {{"id", "a"}, {"offline", "1"}}));
  EXPECT_EQ(acks.offline.processed.load(), 1u);
  // The end marker ends the sync; an "offline" child while inactive changes nothing.
  acks.feed(stanza("ib", {}, {stanza("offline")}));
  EXPECT_FALSE(acks.offline.active.load());
  acks.feed(stanza("ib", {}, {stanza("offline")}));
  EXPECT_FALSE(acks.offline.active.load());
}

// Which backlog stanzas give their slot back once routed: the message-like ones, ordered group
// notifications included (their slot was kept at intake too); the rest gave it back on arrival.
TEST(IncomingTest, RoutedBacklogStanzasReleaseTheirSlot) {
  struct Case {
    Node node;
    bool released;
  };
  const Case cases[] = {
      {stanza("message", {{"id", "1"}, {"from", "1@s.whatsapp.net"}, {"offline", "1"}}), true},
      {stanza("message", kIdFrom), false},
      {stanza("notification", {{"id", "1"}, {"type", "w:gp2"}, {"from", "123-456@g.us"}, {"offline", "1"}}), true},
      {stanza("notification", {{"id", "1"}, {"type", "devices"}, {"from", "1@s.whatsapp.net"}, {"offline", "1"}}),
       false},
      {stanza("receipt", {{"id", "1"}, {"from", "1@s.whatsapp.net"}, {"offline", "1"}}), false},
  };
  for (const auto& c : cases) {
    FakeRoute route;
    const auto tag = handlers::parse_stanza_tag(c.node.tag.view());
    auto shared = std::make_shared<const ReceivedNode>(ReceivedNode{c.node, {}});
    route.rt.spawn_detached(route_node(route, shared, nullptr, 1, tag));
    route.rt.run_until_idle();
    EXPECT_EQ(route.released, c.released ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{})
        << zadazi::binary::node_log_summary(c.node);
  }
}

TEST(IncomingTest, ElapsedForms) {
  EXPECT_EQ(format_elapsed(1250ms), "1.25s");
  EXPECT_EQ(format_elapsed(830ms), "830.00ms");
  EXPECT_EQ(format_elapsed(12us), "12.00µs");
  EXPECT_EQ(format_elapsed(5ns), "5.00ns");
}

}  // namespace
}  // namespace orvalis::client
