#include "orvalis/routing/ack_queue.h"

#include <gtest/gtest.h>

#include "counting_runtime.h"
#include "platform/log/testing.h"
#include "zadazi/binary/decoder.h"

namespace orvalis::client {
namespace {

using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;
using zadazi::socket::EncryptSendErrorKind;
using zadazi::socket::SharedSendFailure;

class FakeAckLink final : public AckLink {
 public:
  testing::CountingRuntime rt;
  bool expected_disconnect = false;
  bool logged_in = true;
  bool direct = false;
  bool guard_available = true;
  int guards_out = 0;
  std::shared_ptr<AckQueue> queue = std::make_shared<AckQueue>();
  int overloads = 0;
  std::vector<std::vector<std::string>> bursts;  // ids of each write, in order
  std::function<std::optional<SharedSendFailure>(std::size_t)> fail_frame;

  zadazi::runtime::Runtime& ack_runtime() override { return rt; }
  bool ack_expected_disconnect() override { return expected_disconnect; }
  bool ack_logged_in() override { return logged_in; }
  bool ack_direct_mode() override { return direct; }
  std::optional<std::shared_ptr<void>> ack_try_read_guard() override {
    if (!guard_available) return std::nullopt;
    ++guards_out;
    return std::shared_ptr<void>(nullptr, [this](void*) { --guards_out; });
  }
  std::optional<zadazi::binary::Jid> ack_own_device() override {
    return zadazi::binary::Jid("1555", zadazi::binary::JidServer::Pn, 0, 3);
  }
  AckQueue& ack_queue() override { return *queue; }
  void ack_inbound_overload(const ScopeRef&) override { ++overloads; }
  Task<std::expected<FrameOutcomes, ClientError>> ack_write(std::vector<zadazi::base::Bytes> frames) override {
    FrameOutcomes out;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto node = zadazi::binary::unmarshal_node(frames[i].span().subspan(1));
      ids.emplace_back(node ? std::string(node->attr("id")->as_str().view()) : "?");
      out.push_back(fail_frame ? fail_frame(i) : std::nullopt);
    }
    bursts.push_back(std::move(ids));
    co_return out;
  }
};

SharedReceived receipt(std::string id, std::size_t pad = 0) {
  auto b = NodeBuilder("receipt").attrs({{"id", id}, {"from", "1@s.whatsapp.net"}});
  if (pad) b.attrs({{"type", std::string(pad, 'x')}});
  return std::make_shared<const ReceivedNode>(ReceivedNode{b.build(), {}});
}

void run(FakeAckLink& link, SharedReceived stanza, ScopeRef scope = nullptr) {
  link.rt.inner.spawn_detached(queue_transport_ack(link, std::move(stanza), std::move(scope)));
  link.rt.inner.run_until_idle();
}

SharedSendFailure failure(EncryptSendErrorKind kind) {
  return SharedSendFailure{std::make_shared<const zadazi::socket::EncryptSendError>(
      zadazi::socket::EncryptSendError{kind, zadazi::base::make_error("boom")})};
}

TEST(AckQueueTest, ChargesAtLeastOneKilobyteAndGivesItBackAfterTheWrite) {
  FakeAckLink link;
  run(link, receipt("a"));
  EXPECT_EQ(link.queue->size(), 1u);
  EXPECT_EQ(link.queue->budget()->left(), kAckByteBudget - 1024);
  EXPECT_EQ(link.guards_out, 1);
  EXPECT_EQ(link.rt.yields, 0);
  run(link, receipt("b", 1500));
  EXPECT_GT(kAckByteBudget - 1024 - link.queue->budget()->left(), 1500);
  EXPECT_EQ(charge_of(10), 1024u);
  EXPECT_EQ(charge_of(1025), 1025u);

  auto sender = link.rt.inner.spawn(run_ack_sender(
      link.queue, [&]() -> std::shared_ptr<AckLink> { return std::shared_ptr<AckLink>(&link, [](AckLink*) {}); }));
  link.rt.inner.run_until_idle();
  ASSERT_EQ(link.bursts.size(), 1u);
  EXPECT_EQ(link.bursts[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(link.queue->budget()->left(), kAckByteBudget);
  EXPECT_EQ(link.guards_out, 0);
  link.queue->close();
  link.rt.inner.run_until_idle();
  EXPECT_TRUE(sender.finished());
}

TEST(AckQueueTest, ExhaustedBudgetRecyclesAfterFourYields) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  FakeAckLink link;
  link.queue->budget()->set_for_test(1000);
  run(link, receipt("a"));  // about 40 bytes, charged 1,024
  EXPECT_EQ(link.rt.yields, 4);
  EXPECT_EQ(link.overloads, 1);
  EXPECT_EQ(link.queue->size(), 0u);
  EXPECT_EQ(link.queue->budget()->left(), 1000);
  EXPECT_EQ(link.guards_out, 0);
  auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Transport ACK byte budget exhausted; recycling connection");
}

TEST(AckQueueTest, BudgetFreedDuringAYieldLetsTheAckIn) {
  FakeAckLink link;
  link.queue->budget()->set_for_test(1000);
  link.rt.on_yield = [&](int n) {
    if (n == 2) link.queue->budget()->give(1000);
  };
  run(link, receipt("a"));
  EXPECT_EQ(link.rt.yields, 2);
  EXPECT_EQ(link.queue->size(), 1u);
  EXPECT_EQ(link.overloads, 0);
}

TEST(AckQueueTest, FullQueueIsStillTriedOnceAfterFourYields) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  FakeAckLink link;
  for (std::size_t i = 0; i < kAckQueueItems; ++i) ASSERT_TRUE(link.queue->try_push(QueuedAck{}));
  const auto before = link.queue->budget()->left();
  run(link, receipt("a"));
  EXPECT_EQ(link.rt.yields, 4);
  EXPECT_EQ(link.overloads, 1);
  EXPECT_EQ(link.queue->budget()->left(), before);
  auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Transport ACK queue exhausted; recycling connection");
}

TEST(AckQueueTest, NothingQueuedOrLoggedWhenItShouldNotBe) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Trace);
  struct Case {
    const char* name;
    std::function<void(FakeAckLink&, ScopeRef&)> setup;
  };
  const Case cases[] = {
      {"expected disconnect", [](FakeAckLink& l, ScopeRef&) { l.expected_disconnect = true; }},
      {"not logged in", [](FakeAckLink& l, ScopeRef&) { l.logged_in = false; }},
      {"retired scope",
       [](FakeAckLink&, ScopeRef& s) {
         s = std::make_shared<NotificationScope>();
         s->retire();
       }},
      {"connection lock closing", [](FakeAckLink& l, ScopeRef&) { l.guard_available = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAckLink link;
    ScopeRef scope;
    c.setup(link, scope);
    run(link, receipt("a"), scope);
    EXPECT_EQ(link.queue->size(), 0u);
    EXPECT_TRUE(link.bursts.empty());
    EXPECT_TRUE(logger.take().empty());
  }
}

TEST(AckQueueTest, BurstsOfFourAndWhichFailuresAreLogged) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  FakeAckLink link;
  for (int i = 0; i < 6; ++i) run(link, receipt(std::to_string(i)));
  link.fail_frame = [](std::size_t i) -> std::optional<SharedSendFailure> {
    if (i == 1) return failure(EncryptSendErrorKind::Crypto);
    if (i == 2) return failure(EncryptSendErrorKind::ChannelClosed);
    return std::nullopt;
  };
  auto sender = link.rt.inner.spawn(run_ack_sender(
      link.queue, [&]() -> std::shared_ptr<AckLink> { return std::shared_ptr<AckLink>(&link, [](AckLink*) {}); }));
  link.rt.inner.run_until_idle();
  ASSERT_EQ(link.bursts.size(), 2u);
  EXPECT_EQ(link.bursts[0], (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(link.bursts[1], (std::vector<std::string>{"4", "5"}));
  auto records = logger.take();
  ASSERT_EQ(records.size(), 2u);  // frame 1 of each burst; closed-socket failures are quiet
  EXPECT_TRUE(records[0].message.starts_with("Failed to send ack: ")) << records[0].message;
}

TEST(AckQueueTest, SenderEndsWhenTheClientIsGoneAndDropsBatchesWhileDisconnecting) {
  FakeAckLink link;
  run(link, receipt("a"));
  link.expected_disconnect = true;
  auto sender = link.rt.inner.spawn(run_ack_sender(
      link.queue, [&]() -> std::shared_ptr<AckLink> { return std::shared_ptr<AckLink>(&link, [](AckLink*) {}); }));
  link.rt.inner.run_until_idle();
  EXPECT_TRUE(link.bursts.empty());
  EXPECT_EQ(link.queue->budget()->left(), kAckByteBudget);
  EXPECT_FALSE(sender.finished());

  sender.abort();
  link.rt.inner.run_until_idle();
  link.expected_disconnect = false;
  run(link, receipt("b"));
  auto gone = link.rt.inner.spawn(run_ack_sender(link.queue, [] { return std::shared_ptr<AckLink>(); }));
  link.rt.inner.run_until_idle();
  EXPECT_TRUE(gone.finished());
  EXPECT_TRUE(link.bursts.empty());
  EXPECT_EQ(link.queue->budget()->left(), kAckByteBudget);  // the item taken was dropped
}

// The link the sender holds may be the client's last reference, and the client owns the connection lock:
// the batch's read guards are released before the link.
TEST(AckQueueTest, TheSenderLetsGoOfTheLinkOnlyAfterTheBatchsReadGuards) {
  FakeAckLink link;
  run(link, receipt("a"));
  std::vector<int> guards_at_release;
  auto sender = link.rt.inner.spawn(run_ack_sender(link.queue, [&]() -> std::shared_ptr<AckLink> {
    return std::shared_ptr<AckLink>(&link, [&](AckLink*) { guards_at_release.push_back(link.guards_out); });
  }));
  link.rt.inner.run_until_idle();
  ASSERT_EQ(link.bursts.size(), 1u);
  EXPECT_EQ(guards_at_release, std::vector<int>{0});
  link.queue->close();
  link.rt.inner.run_until_idle();
  EXPECT_TRUE(sender.finished());
}

TEST(AckQueueTest, DirectModeWritesAtOnce) {
  FakeAckLink link;
  link.direct = true;
  run(link, receipt("d"));
  EXPECT_EQ(link.queue->size(), 0u);
  ASSERT_EQ(link.bursts.size(), 1u);
  EXPECT_EQ(link.bursts[0], std::vector<std::string>{"d"});
  EXPECT_EQ(link.guards_out, 0);
}

TEST(AckQueueTest, ConnectionLossErrors) {
  EXPECT_TRUE(is_connection_loss_error(ClientError::not_connected()));
  EXPECT_TRUE(is_connection_loss_error(ClientError::socket(zadazi::socket::SocketError::socket_closed())));
  EXPECT_FALSE(is_connection_loss_error(ClientError::not_logged_in()));
  EXPECT_TRUE(is_connection_loss_error(ClientError::iq(IqError::not_connected())));
  EXPECT_TRUE(is_connection_loss_error(ClientError::iq(IqError::client_state(ClientError::not_connected()))));
  EXPECT_FALSE(is_connection_loss_error(ClientError::iq(IqError::timeout())));
}

}  // namespace
}  // namespace orvalis::client
