#include "orvalis/requests/iq_request.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include <deque>
#include <functional>

#include "orvalis/requests/typed_request.h"
#include "platform/log/testing.h"
#include "zadazi/iq/info_query.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;
using zadazi::runtime::TestRuntime;

SharedNode reply_node(std::string id, std::string type) {
  return std::make_shared<const Node>(
      NodeBuilder("iq").attrs({{"id", id}, {"type", type}, {"from", "s.whatsapp.net"}}).build());
}

SharedNode error_reply(std::string id, std::string code, std::string backoff) {
  auto err = NodeBuilder("error").attrs({{"code", code}, {"text", "rate-overlimit"}, {"backoff", backoff}}).build();
  return std::make_shared<const Node>(
      NodeBuilder("iq").attrs({{"id", id}, {"type", "error"}}).children({std::move(err)}).build());
}

class FakeLink final : public IqLink {
 public:
  TestRuntime rt;
  std::shared_ptr<WaiterTable> table = std::make_shared<WaiterTable>();
  zadazi::iq::RequestIdGenerator ids{"7.9"};
  ScopeSlot scopes;
  // Answers of the live check in turn; once used up, `live` decides.
  std::deque<bool> live_answers;
  bool live = true;
  int live_checks = 0;
  std::vector<Node> sent;
  std::vector<zadazi::base::Bytes> sent_encoded;
  std::function<std::optional<ClientError>()> send_failure;
  std::function<void(const Node&)> on_send;

  FakeLink() { scopes.install_fresh(); }

  zadazi::runtime::Runtime& iq_runtime() override { return rt; }
  const std::shared_ptr<WaiterTable>& iq_waiters() override { return table; }
  const zadazi::iq::RequestIdGenerator& iq_request_ids() override { return ids; }
  ScopeRef iq_current_scope() override { return scopes.current(); }
  bool iq_has_live_connection() override {
    ++live_checks;
    if (live_answers.empty()) return live;
    bool v = live_answers.front();
    live_answers.pop_front();
    return v;
  }
  Task<SendResult> iq_send_node(Node node) override {
    if (send_failure)
      if (auto e = send_failure()) co_return std::unexpected(std::move(*e));
    sent.push_back(node);
    if (on_send) on_send(sent.back());
    co_return SendResult{};
  }
  Task<SendResult> iq_send_encoded(zadazi::base::Bytes frame) override {
    sent_encoded.push_back(std::move(frame));
    co_return SendResult{};
  }

  // Answers the last request sent with a reply of that id.
  void answer_last(const std::string& type) {
    ASSERT_FALSE(sent.empty());
    auto id = sent.back().attr("id")->as_str();
    EXPECT_TRUE(deliver_iq_reply(*table, reply_node(std::string(id.view()), type)));
  }
};

zadazi::iq::InfoQuery ping_query() {
  return zadazi::iq::InfoQuery::new_get("w:p", zadazi::iq::server_address(), std::vector<Node>{Node("ping")});
}

// Spawns the request; the result lands in `out` once it ends.
void start(FakeLink& link, Task<IqResult> task, std::optional<IqResult>& out) {
  link.rt.spawn_detached([](Task<IqResult> t, std::optional<IqResult>& o) -> Task<void> {
    o.emplace(co_await std::move(t));
  }(std::move(task), out));
  link.rt.run_until_idle();
}

TEST(IqRequestTest, ReplyReachesItsWaiterAndLeavesNoEntry) {
  FakeLink link;
  std::optional<IqResult> out;
  start(link, send_iq(link, ping_query()), out);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].attr("id")->as_str().view(), "7.9-0");
  EXPECT_TRUE(link.table->contains("7.9-0"));
  EXPECT_FALSE(out);
  link.answer_last("result");
  link.rt.run_until_idle();
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ((**out)->attr("id")->as_str().view(), "7.9-0");
  EXPECT_EQ(link.table->size(), 0u);
  // A second request draws the next id.
  out.reset();
  start(link, send_iq(link, ping_query()), out);
  EXPECT_EQ(link.sent[1].attr("id")->as_str().view(), "7.9-1");
}

TEST(IqRequestTest, TimesOutOnTheVirtualClockAndLateRepliesFindNoWaiter) {
  struct Case {
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds expected;
  };
  for (const auto& c : {Case{std::nullopt, 75'000ms}, Case{20'000ms, 20'000ms}}) {
    SCOPED_TRACE(c.expected.count());
    FakeLink link;
    auto q = ping_query();
    q.timeout = c.timeout;
    std::optional<IqResult> out;
    start(link, send_iq(link, std::move(q)), out);
    link.rt.advance(c.expected - 1ms);
    EXPECT_FALSE(out);
    EXPECT_EQ(link.table->size(), 1u);
    link.rt.advance(1ms);
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error().kind(), IqError::Kind::Timeout);
    EXPECT_EQ(link.table->size(), 0u);
    EXPECT_FALSE(deliver_iq_reply(*link.table, reply_node("7.9-0", "result")));
  }
}

TEST(IqRequestTest, EndOfTheConnectionEndsTheWait) {
  FakeLink link;
  std::optional<IqResult> out;
  start(link, send_iq(link, ping_query()), out);
  link.rt.advance(10s);
  EXPECT_FALSE(out);
  link.scopes.install_fresh();  // a new connection retires the old scope
  link.rt.run_until_idle();
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error().kind(), IqError::Kind::NotConnected);
  EXPECT_EQ(link.table->size(), 0u);
  EXPECT_EQ(link.rt.armed_timers(), 0u);
}

TEST(IqRequestTest, WaitUnderAnAlreadyRetiredScopeEndsAtOnce) {
  FakeLink link;
  auto old = link.scopes.current();
  old->retire();
  std::optional<IqResult> out;
  start(link, send_iq(link, ping_query()), out);
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error().kind(), IqError::Kind::NotConnected);
  EXPECT_EQ(link.table->size(), 0u);
}

TEST(IqRequestTest, NoLiveConnectionBeforeOrAfterRegistering) {
  struct Case {
    std::deque<bool> answers;
    std::size_t sends;
  };
  for (const auto& c : {Case{{false}, 0}, Case{{true, false}, 0}}) {
    FakeLink link;
    link.live_answers = c.answers;
    std::optional<IqResult> out;
    start(link, send_iq(link, ping_query()), out);
    ASSERT_TRUE(out && !out->has_value());
    EXPECT_EQ(out->error().kind(), IqError::Kind::NotConnected);
    EXPECT_EQ(link.sent.size(), c.sends);
    EXPECT_EQ(link.table->size(), 0u);
    EXPECT_EQ(link.live_checks, static_cast<int>(c.answers.size()));
  }
}

TEST(IqRequestTest, DuplicateIdFailsAtOnceAndTheFirstStillCompletes) {
  FakeLink link;
  auto q1 = ping_query();
  q1.id = "same";
  auto q2 = ping_query();
  q2.id = "same";
  std::optional<IqResult> first, second;
  start(link, send_iq(link, std::move(q1)), first);
  start(link, send_iq(link, std::move(q2)), second);
  ASSERT_TRUE(second && !second->has_value());
  EXPECT_EQ(second->error().kind(), IqError::Kind::DuplicateRequestId);
  EXPECT_EQ(second->error().request_id(), "same");
  EXPECT_EQ(link.sent.size(), 1u);
  EXPECT_FALSE(first);
  EXPECT_TRUE(deliver_iq_reply(*link.table, reply_node("same", "result")));
  link.rt.run_until_idle();
  ASSERT_TRUE(first && first->has_value());
}

TEST(IqRequestTest, SendFailuresMapAndRemoveTheWaiter) {
  struct Case {
    std::function<ClientError()> error;
    IqError::Kind expected;
  };
  const Case cases[] = {
      {[] { return ClientError::not_connected(); }, IqError::Kind::NotConnected},
      {[] { return ClientError::socket(zadazi::socket::SocketError::socket_closed()); }, IqError::Kind::Socket},
      {[] { return ClientError::not_logged_in(); }, IqError::Kind::ClientState},
  };
  for (const auto& c : cases) {
    FakeLink link;
    link.send_failure = [&] { return std::optional<ClientError>(c.error()); };
    std::optional<IqResult> out;
    start(link, send_iq(link, ping_query()), out);
    ASSERT_TRUE(out && !out->has_value());
    EXPECT_EQ(out->error().kind(), c.expected) << out->error().message();
    EXPECT_EQ(link.table->size(), 0u);
  }
}

TEST(IqRequestTest, RepliesAreClassifiedByMode) {
  // Default: the server's error with its fields and the reply kept.
  auto err = classify_iq_reply(error_reply("a", "429", "30"), IqResponseMode::Default);
  ASSERT_FALSE(err.has_value());
  ASSERT_EQ(err.error().kind(), IqError::Kind::ServerError);
  ASSERT_NE(err.error().server_error(), nullptr);
  EXPECT_EQ(err.error().server_error()->code, 429);
  EXPECT_EQ(err.error().server_error()->backoff, 30u);
  EXPECT_FALSE(err.error().server_error()->error_type);
  ASSERT_NE(err.error().response(), nullptr);
  // Raw: the error comes back as a node; a stream end is still classified.
  auto raw = classify_iq_reply(error_reply("a", "429", "30"), IqResponseMode::Raw);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ((*raw)->attr("type")->as_str().view(), "error");
  auto end = classify_iq_reply(std::make_shared<const Node>(Node("stream:error")), IqResponseMode::Raw);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind(), IqError::Kind::Disconnected);
  auto odd = classify_iq_reply(reply_node("a", "get"), IqResponseMode::Typed);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind(), IqError::Kind::UnexpectedResponseType);
}

TEST(IqRequestTest, WaiterDroppedWithoutAReplyGivesInternalChannelClosed) {
  FakeLink link;
  std::optional<IqResult> out;
  start(link, send_iq(link, ping_query()), out);
  link.table->clear();
  link.rt.run_until_idle();
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error().kind(), IqError::Kind::InternalChannelClosed);
}

TEST(IqRequestTest, CallerGivingUpRemovesItsEntry) {
  FakeLink link;
  auto handle = link.rt.spawn([](IqLink& l) -> Task<void> { (void)co_await send_iq(l, ping_query()); }(link));
  link.rt.run_until_idle();
  EXPECT_EQ(link.table->size(), 1u);
  handle.abort();
  link.rt.run_until_idle();
  EXPECT_EQ(link.table->size(), 0u);
}

TEST(IqRequestTest, ExecuteIqIdsAndEncodedRequests) {
  {
    FakeLink link;
    auto q = std::make_unique<zadazi::iq::InfoQuery>(ping_query());
    q->id = "own";
    std::optional<IqResult> out;
    start(link, execute_iq(link, IqRequest{"request", std::move(q), IqResponseMode::Typed}), out);
    EXPECT_EQ(link.sent.at(0).attr("id")->as_str().view(), "own");
  }
  {
    FakeLink link;
    std::optional<IqResult> out;
    start(link, execute_iq(link, IqRequest{"request", std::make_unique<zadazi::iq::InfoQuery>(ping_query())}), out);
    EXPECT_EQ(link.sent.at(0).attr("id")->as_str().view(), "request");
  }
  {
    FakeLink link;
    std::optional<IqResult> out;
    start(link, execute_iq(link, IqRequest{"enc", zadazi::base::Bytes::copy_from(std::string_view("x"))}), out);
    EXPECT_EQ(link.sent_encoded.size(), 1u);
    EXPECT_TRUE(link.table->contains("enc"));
    link.rt.advance(75s - 1ms);
    EXPECT_FALSE(out);
    link.rt.advance(1ms);
    ASSERT_TRUE(out && !out->has_value());
    EXPECT_EQ(out->error().kind(), IqError::Kind::Timeout);
  }
}

// Reads a "count" attribute; "refused" replies carry a server refusal.
struct CountRequest {
  using Result = int;
  zadazi::iq::InfoQuery build(std::string id) const {
    auto q = ping_query();
    built_id = id;
    return q;
  }
  std::expected<int, TypedParseFailure> parse(const Node& reply) const {
    const auto* count = reply.attr("count");
    if (!count) return std::unexpected(TypedParseFailure{zadazi::base::make_error("no count")});
    if (count->as_str().view() == "refused")
      return std::unexpected(
          TypedParseFailure{zadazi::iq::ServerErrorCode{406, "refused", std::nullopt, std::nullopt}});
    return static_cast<int>(count->as_str().view().size());
  }
  std::string& built_id;
};

void start_typed(FakeLink& link, CountRequest typed, std::optional<std::expected<int, IqError>>& out) {
  link.rt.spawn_detached([](FakeLink& l, CountRequest s, std::optional<std::expected<int, IqError>>& o) -> Task<void> {
    o.emplace(co_await execute_typed(l, std::move(s)));
  }(link, std::move(typed), out));
  link.rt.run_until_idle();
}

TEST(IqRequestTest, TypedRequestsReadTheirRepliesAndMapTheirFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> count;  // the reply's attribute; none: no attribute
    std::optional<int> want;
    IqError::Kind error;
  } cases[] = {
      {"read", "abc", 3, IqError::Kind::ParseError},
      {"unreadable", std::nullopt, std::nullopt, IqError::Kind::ParseError},
      {"refused", "refused", std::nullopt, IqError::Kind::ServerError},
  };
  for (const auto& c : cases) {
    FakeLink link;
    std::string built_id;
    std::optional<std::expected<int, IqError>> out;
    start_typed(link, CountRequest{built_id}, out);
    ASSERT_EQ(link.sent.size(), 1u) << c.name;
    const auto id = std::string(link.sent[0].attr("id")->as_str().view());
    EXPECT_EQ(id, built_id) << c.name;  // the typed request built the query for the id that was sent
    auto reply = NodeBuilder("iq")
                     .attr_str_core("id", id)
                     .attr_str_core("type", "result")
                     .attr_str_core("from", "s.whatsapp.net");
    if (c.count) reply.attr_str_core("count", *c.count);
    EXPECT_TRUE(deliver_iq_reply(*link.table, std::make_shared<const Node>(reply.build())));
    link.rt.run_until_idle();
    ASSERT_TRUE(out) << c.name;
    if (c.want) {
      ASSERT_TRUE(out->has_value()) << c.name;
      EXPECT_EQ(**out, *c.want);
      continue;
    }
    ASSERT_FALSE(out->has_value()) << c.name;
    EXPECT_EQ(out->error().kind(), c.error) << c.name;
    if (c.error == IqError::Kind::ServerError) {
      ASSERT_NE(out->error().server_error(), nullptr);
      EXPECT_EQ(out->error().server_error()->code, 406);
      EXPECT_NE(out->error().response(), nullptr);
    }
  }
  // A failure of the request itself passes through.
  FakeLink link;
  link.live = false;
  std::string built_id;
  std::optional<std::expected<int, IqError>> out;
  start_typed(link, CountRequest{built_id}, out);
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error().kind(), IqError::Kind::NotConnected);
}

TEST(IqRequestTest, AfterSendRunsOnceAfterTheSend) {
  FakeLink link;
  int calls = 0;
  std::size_t sent_when_called = 99;
  std::optional<IqResult> out;
  start(link,
        wait_iq_response(
            link, "h", 5s, link.iq_send_node(Node("iq")),
            [&] {
              ++calls;
              sent_when_called = link.sent.size();
            },
            IqResponseMode::Default),
        out);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sent_when_called, 1u);
}

TEST(IqRequestTest, DeliveryToStreamingAndPhashWaiters) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  WaiterTable table;
  SharedNode seen;
  ASSERT_NE(table.insert_if_absent(
                "s", StreamingWaiter{[&](StreamingInput n) { seen = std::get<SharedNode>(std::move(n)); }}),
            0u);
  EXPECT_EQ(table.streaming_count(), 1u);
  EXPECT_TRUE(deliver_iq_reply(table, reply_node("s", "result")));
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(table.streaming_count(), 0u);

  ASSERT_NE(table.insert_if_absent("p", PhashCheck{"hash", std::nullopt, nullptr, "g"}), 0u);
  EXPECT_TRUE(deliver_iq_reply(table, reply_node("p", "result")));
  EXPECT_EQ(table.size(), 0u);
  auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "Client/IQ");
  EXPECT_EQ(records[0].message, "IQ id collided with a pending phash waiter; dropping the phash check");

  // A waiter whose request has gone away: consumed, with the warning.
  auto [tx, rx] = zadazi::runtime::make_oneshot<SharedNode>();
  { auto gone = std::move(rx); }
  ASSERT_NE(table.insert_if_absent("n", NodeWaiter{std::move(tx)}), 0u);
  EXPECT_TRUE(deliver_iq_reply(table, reply_node("n", "result")));
  records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Failed to send IQ response to waiter. Receiver was likely dropped.");
  EXPECT_FALSE(deliver_iq_reply(table, std::make_shared<const Node>(Node("iq"))));  // no id
}

TEST(WaiterTableTest, GuardRemovesOnlyItsOwnRegistrationAndStampsSkipZero) {
  auto table = std::make_shared<WaiterTable>();
  auto first = table->insert_if_absent("x", PhashCheck{});
  EXPECT_EQ(table->insert_if_absent("x", PhashCheck{}), 0u);
  ASSERT_TRUE(table->take("x"));
  auto second = table->insert_if_absent("x", PhashCheck{});
  ASSERT_NE(second, first);
  { WaiterGuard stale(table, "x", first); }
  EXPECT_TRUE(table->contains("x"));
  { WaiterGuard own(table, "x", second); }
  EXPECT_FALSE(table->contains("x"));

  table->set_last_stamp_for_test(UINT64_MAX);
  EXPECT_EQ(table->insert_if_absent("y", PhashCheck{}), 1u);
}

TEST(WaiterTableTest, SweepDropsAcknowledgementChecksAfterAFullTickAndLeavesWaitersAlone) {
  WaiterTable table;
  auto [tx, rx] = zadazi::runtime::make_oneshot<SharedNode>();
  ASSERT_NE(table.insert_if_absent("reply", NodeWaiter{std::move(tx)}), 0u);
  ASSERT_NE(table.insert_if_absent("stream", StreamingWaiter{[](StreamingInput) {}}), 0u);
  ASSERT_NE(table.insert_if_absent("early", PhashCheck{}), 0u);
  EXPECT_EQ(table.sweep_stale(), 0u);  // registered since the last sweep: kept
  ASSERT_NE(table.insert_if_absent("late", PhashCheck{}), 0u);
  EXPECT_EQ(table.sweep_stale(), 1u);
  EXPECT_FALSE(table.contains("early"));
  EXPECT_TRUE(table.contains("late"));
  EXPECT_EQ(table.sweep_stale(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(table.sweep_stale(), 0u);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.streaming_count(), 1u);
  EXPECT_TRUE(table.contains("reply"));
}

}  // namespace
}  // namespace orvalis::client
