#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/test_runtime.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zadazi::runtime {
namespace {

using velmora_test::ErrorIs;
using velmora_test::IsOkAndHolds;

// ---- one-shot ----

Task<void> receive_into(OneshotReceiver<std::string>& rx,
                        std::optional<std::expected<std::string, RuntimeError>>& out) {
  out = co_await rx.receive();
}

TEST(OneshotTest, DeliversTheValueToAWaitingReceiver) {
  TestRuntime rt;
  auto [tx, rx] = make_oneshot<std::string>();
  std::optional<std::expected<std::string, RuntimeError>> out;
  rt.spawn_detached(receive_into(rx, out));
  rt.run_until_idle();
  EXPECT_FALSE(out);
  ASSERT_TRUE(tx.send("hello").has_value());
  rt.run_until_idle();
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, IsOkAndHolds(std::string("hello")));
}

TEST(OneshotTest, ReceiverLearnsTheSenderWasDropped) {
  TestRuntime rt;
  std::optional<std::expected<std::string, RuntimeError>> out;
  {
    auto [tx, rx] = make_oneshot<std::string>();
    rt.spawn_detached(receive_into(rx, out));
    rt.run_until_idle();
    { auto gone = std::move(tx); }
    rt.run_until_idle();
  }
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, ErrorIs(RuntimeError::SenderDropped));
}

TEST(OneshotTest, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send("back");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "back");
}

TEST(OneshotTest, CancelledReceiveKeepsTheValueForTheNextOne) {
  TestRuntime rt;
  auto [tx, rx] = make_oneshot<std::string>();
  std::optional<std::expected<std::string, RuntimeError>> first;
  std::optional<std::expected<std::string, RuntimeError>> second;
  auto h = rt.spawn(receive_into(rx, first));
  rt.run_until_idle();
  h.abort();
  rt.run_until_idle();
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(first);
  ASSERT_TRUE(tx.send("kept").has_value());
  auto now = rx.try_receive();
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, IsOkAndHolds(std::string("kept")));
  rt.spawn_detached(receive_into(rx, second));
  rt.run_until_idle();
  ASSERT_TRUE(second);
  EXPECT_THAT(*second, ErrorIs(RuntimeError::SenderDropped)) << "the value was taken once";
}

TEST(OneshotTest, ReceiveCancelledAfterTheValueArrivedLeavesTheValue) {
  TestRuntime rt;
  auto [tx, rx] = make_oneshot<std::string>();
  std::optional<std::expected<std::string, RuntimeError>> first;
  auto h = rt.spawn(receive_into(rx, first));
  rt.run_until_idle();
  h.abort();
  ASSERT_TRUE(tx.send("stays").has_value());
  rt.run_until_idle();
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(first);
  auto now = rx.try_receive();
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, IsOkAndHolds(std::string("stays")));
}

TEST(OneshotTest, TryReceiveTellsNothingYetFromSenderGone) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(rx.try_receive().has_value());
  { auto gone = std::move(tx); }
  auto r = rx.try_receive();
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ErrorIs(RuntimeError::SenderDropped));
}

TEST(OneshotTest, DroppingTheReceiverDropsASentValue) {
  auto counter = std::make_shared<int>(0);
  std::weak_ptr<int> watch = counter;
  {
    auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
    ASSERT_TRUE(tx.send(std::move(counter)).has_value());
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

// The one-shot's state is one atomic word that sender and receiver change from their own threads: a send
// racing the receiver's departure must neither lose the value nor drop it twice.
TEST(OneshotTest, SendRacingTheReceiversDepartureKeepsOrDropsTheValueOnce) {
  int handed_back = 0;
  for (int round = 0; round < 2000; ++round) {
    auto value = std::make_shared<int>(round);
    std::weak_ptr<int> watch = value;
    auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
    std::atomic<bool> go{false};
    std::thread leaver([&go, rx = std::move(rx)]() mutable {
      while (!go.load()) {
      }
      auto gone = std::move(rx);
    });
    go.store(true);
    auto sent = tx.send(std::move(value));
    leaver.join();
    if (!sent) {
      // Handed back whole: the receiver never saw it.
      ASSERT_TRUE(sent.error());
      EXPECT_EQ(*sent.error(), round);
      ++handed_back;
      sent = std::expected<void, std::shared_ptr<int>>{};
    }
    EXPECT_TRUE(watch.expired()) << "round " << round;
  }
  RecordProperty("handed_back", handed_back);
}

TEST(OneshotTest, ValueSentFromAnotherThreadWakesTheWaitingReceiver) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_oneshot<std::string>();
    std::thread sender([tx = std::move(tx), round]() mutable { (void)tx.send(std::to_string(round)); });
    auto got = (*rt)->block_on([](OneshotReceiver<std::string> r) -> Task<std::expected<std::string, RuntimeError>> {
      co_return co_await r.receive();
    }(std::move(rx)));
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(*got, IsOkAndHolds(std::to_string(round)));
  }
}

Task<void> wait_closed(const OneshotSender<int>& tx, bool& done) {
  co_await tx.closed();
  done = true;
}

// The sender's wait for the receiver's departure: it ends when the receiver goes (also after a send), at
// once when it is gone already, and a cancelled wait leaves the channel working.
TEST(OneshotTest, SenderWaitsForTheReceiverToGo) {
  TestRuntime rt;
  {
    auto [tx, rx] = make_oneshot<int>();
    bool done = false;
    rt.spawn_detached(wait_closed(tx, done));
    rt.run_until_idle();
    EXPECT_FALSE(done);
    { auto gone = std::move(rx); }
    rt.run_until_idle();
    EXPECT_TRUE(done);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    bool done = false;
    rt.spawn_detached(wait_closed(tx, done));
    rt.run_until_idle();
    EXPECT_TRUE(done);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    bool first = false;
    auto cancelled = rt.spawn(wait_closed(tx, first));
    rt.run_until_idle();
    cancelled.abort();
    rt.run_until_idle();
    bool second = false;
    rt.spawn_detached(wait_closed(tx, second));
    rt.run_until_idle();
    EXPECT_FALSE(second);
    ASSERT_TRUE(tx.send(4).has_value());
    auto got = rx.try_receive();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, 4);
    { auto gone = std::move(rx); }
    rt.run_until_idle();
    EXPECT_FALSE(first);
    EXPECT_TRUE(second) << "a wait begun before the send still sees the receiver go";
  }
}

// The receiver goes on another thread while the sender starts to wait: the wait always ends.
TEST(OneshotTest, ReceiverLeavingFromAnotherThreadEndsTheSendersWait) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_oneshot<int>();
    std::thread leaver([rx = std::move(rx)]() mutable { auto gone = std::move(rx); });
    auto ended = (*rt)->block_on([](OneshotSender<int> s) -> Task<bool> {
      co_await s.closed();
      co_return s.is_closed();
    }(std::move(tx)));
    leaver.join();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(*ended);
  }
}

// ---- bounded channel ----

Task<void> drain(Receiver<int>& rx, std::vector<int>& out) {
  while (auto v = co_await rx.receive()) out.push_back(*v);
  out.push_back(-1);  // end seen
}

Task<void> send_all(Sender<int> tx, std::vector<int> values, std::vector<int>& failed) {
  for (int v : values) {
    if (!co_await tx.send(v)) failed.push_back(v);
  }
}

TEST(ChannelTest, DeliversEverythingQueuedBeforeTheEnd) {
  TestRuntime rt;
  auto [tx, rx] = make_channel<int>(8);
  for (int v = 1; v <= 5; ++v) ASSERT_TRUE(tx.try_send(std::move(v)).has_value());
  tx = Sender<int>();  // the last sender goes with five items queued
  std::vector<int> got;
  rt.spawn_detached(drain(rx, got));
  rt.run_until_idle();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, -1}));
  EXPECT_TRUE(rx.ended());
}

TEST(ChannelTest, ClosedByTheReceiverStillDrains) {
  TestRuntime rt;
  auto [tx, rx] = make_channel<int>(4);
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx.try_send(2).has_value());
  rx.close();
  EXPECT_THAT(tx.try_send(3), ErrorIs(RuntimeError::ChannelClosed));
  EXPECT_TRUE(tx.is_closed());
  std::vector<int> got;
  rt.spawn_detached(drain(rx, got));
  rt.run_until_idle();
  EXPECT_EQ(got, (std::vector<int>{1, 2, -1}));
}

TEST(ChannelTest, FullChannelMakesSendersWaitInArrivalOrder) {
  TestRuntime rt;
  auto [tx, rx] = make_channel<int>(2);
  std::vector<int> failed;
  rt.spawn_detached(send_all(tx, {1, 2, 3}, failed));
  rt.run_until_idle();
  rt.spawn_detached(send_all(tx, {4}, failed));
  rt.run_until_idle();
  EXPECT_EQ(rx.size(), 2u);
  int extra = 9;
  EXPECT_THAT(tx.try_send(std::move(extra)), ErrorIs(RuntimeError::ChannelFull));
  EXPECT_EQ(extra, 9) << "a refused value stays with the caller";
  tx = Sender<int>();
  std::vector<int> got;
  rt.spawn_detached(drain(rx, got));
  rt.run_until_idle();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, -1}));
  EXPECT_TRUE(failed.empty());
}

TEST(ChannelTest, DroppedReceiverFailsWaitingAndLaterSends) {
  TestRuntime rt;
  auto [tx, rx] = make_channel<int>(1);
  std::vector<int> failed;
  rt.spawn_detached(send_all(tx, {1, 2, 3}, failed));
  rt.run_until_idle();
  { auto gone = std::move(rx); }
  rt.run_until_idle();
  EXPECT_EQ(failed, (std::vector<int>{2, 3}));
  EXPECT_THAT(tx.try_send(4), ErrorIs(RuntimeError::ChannelClosed));
}

TEST(ChannelTest, CancelledWaitingSendLeavesNoTraceAndSendsNothing) {
  TestRuntime rt;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::vector<int> failed;
  auto blocked = rt.spawn(send_all(tx, {2}, failed));
  rt.spawn_detached(send_all(tx, {3}, failed));
  rt.run_until_idle();
  blocked.abort();
  rt.run_until_idle();
  EXPECT_TRUE(blocked.finished());
  tx = Sender<int>();
  std::vector<int> got;
  rt.spawn_detached(drain(rx, got));
  rt.run_until_idle();
  EXPECT_EQ(got, (std::vector<int>{1, 3, -1}));
}

TEST(ChannelTest, SendCancelledAfterItsGrantHasSent) {
  TestRuntime rt;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::vector<int> failed;
  auto h = rt.spawn(send_all(tx, {2}, failed));
  rt.run_until_idle();
  h.abort();
  EXPECT_EQ(rx.try_receive(), 1);  // makes room: 2 is queued for the waiting sender
  rt.run_until_idle();
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(rx.try_receive(), 2) << "a granted send is not taken back";
}

TEST(ChannelTest, CancelledReceiveTakesNothing) {
  TestRuntime rt;
  auto [tx, rx] = make_channel<int>(4);
  std::vector<int> first;
  auto h = rt.spawn(drain(rx, first));
  rt.run_until_idle();
  h.abort();
  rt.run_until_idle();
  ASSERT_TRUE(tx.try_send(7).has_value());
  // The cancelled receiver's wake-up was woken for 7 only if it was still waiting; either way 7 stays.
  EXPECT_EQ(rx.try_receive(), 7);
  EXPECT_TRUE(first.empty());
}

TEST(ChannelTest, ReceiverWokenThenCancelledLeavesTheItem) {
  TestRuntime rt;
  auto [tx, rx] = make_channel<int>(4);
  std::vector<int> first;
  auto h = rt.spawn(drain(rx, first));
  rt.run_until_idle();
  // The item wakes the receiver; its cancellation reaches it first.
  h.abort();
  ASSERT_TRUE(tx.try_send(8).has_value());
  rt.run_until_idle();
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(rx.try_receive(), 8);
}

// The queue is a ring that wraps, doubles while full and lets a large ring go once drained: the order of
// items and their ownership survive all three.
TEST(ChannelTest, QueueKeepsOrderAcrossWrapGrowthAndRelease) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(kUnbounded);
  std::vector<std::weak_ptr<int>> watches;
  int next_in = 0;
  int next_out = 0;
  // Burst sizes chosen to wrap a ring of 8, grow it mid-wrap, and drain a ring above the kept size.
  for (int burst : {5, 6, 7, 13, 3, 40, 300, 2, 9}) {
    for (int i = 0; i < burst; ++i) {
      auto v = std::make_shared<int>(next_in++);
      watches.push_back(v);
      ASSERT_TRUE(tx.try_send(std::move(v)).has_value());
    }
    const int take = burst == 300 ? burst : burst - 1;  // leave one behind so that the head moves on
    for (int i = 0; i < take && next_out < next_in; ++i) {
      auto v = rx.try_receive();
      ASSERT_TRUE(v && *v);
      ASSERT_EQ(**v, next_out++);
    }
  }
  while (auto v = rx.try_receive()) ASSERT_EQ(**v, next_out++);
  EXPECT_EQ(next_out, next_in);
  // Items still queued when the receiver goes are destroyed with it.
  for (int i = 0; i < 20; ++i) {
    auto v = std::make_shared<int>(i);
    watches.push_back(v);
    ASSERT_TRUE(tx.try_send(std::move(v)).has_value());
  }
  { auto gone = std::move(rx); }
  for (const auto& w : watches) EXPECT_TRUE(w.expired());
}

TEST(ChannelTest, UnboundedChannelNeverMakesASenderWait) {
  auto [tx, rx] = make_channel<int>(kUnbounded);
  for (int v = 0; v < 10000; ++v) ASSERT_TRUE(tx.try_send(std::move(v)).has_value());
  EXPECT_EQ(rx.size(), 10000u);
}

TEST(ChannelTest, RuntimeShutdownWithBlockedSendersAndReceiverLeaksNothing) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
  auto payload = std::make_shared<int>(5);
  std::weak_ptr<int> watch = payload;
  {
    TestRuntime rt;
    auto sender = [](Sender<std::shared_ptr<int>> s, std::shared_ptr<int> p) -> Task<void> {
      (void)co_await s.send(p);
      (void)co_await s.send(p);
      (void)co_await s.send(p);
    };
    rt.spawn_detached(sender(tx, std::move(payload)));
    rt.run_until_idle();
  }
  EXPECT_EQ(rx.size(), 1u);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
}

Task<void> produce(Sender<std::pair<int, int>> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) (void)co_await tx.send({producer, i});
}

Task<void> consume(Receiver<std::pair<int, int>>& rx, std::map<int, std::vector<int>>& seen) {
  while (auto item = co_await rx.receive()) seen[item->first].push_back(item->second);
}

TEST(ChannelTest, ManyProducersOnTwoThreadsKeepEachProducersOrder) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  auto [tx, rx] = make_channel<std::pair<int, int>>(16);
  for (int p = 0; p < kProducers; ++p) (*rt)->spawn_detached(produce(tx, p, kItems));
  tx = Sender<std::pair<int, int>>();
  std::map<int, std::vector<int>> seen;
  ASSERT_TRUE((*rt)->block_on(consume(rx, seen)));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers));
  for (const auto& [producer, items] : seen) {
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kItems)) << "producer " << producer;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(items[i], i) << "producer " << producer;
  }
}

// Item numbers stand for the place in the queue, whoever sent and however long they waited for room;
// taking several items at once serves waiting senders as room is made, like taking them one by one.
TEST(ChannelTest, NumbersFollowTheQueueOrderAndManyAtOnceServesWaitingSenders) {
  TestRuntime rt;
  auto [tx, rx] = make_channel<int>(2);
  Sender<int> other = tx;
  std::vector<int> none;
  EXPECT_EQ(rx.try_receive_many(none, 4), 0u);
  EXPECT_THAT(tx.try_send_numbered(10), IsOkAndHolds(0u));
  EXPECT_THAT(other.try_send_numbered(11), IsOkAndHolds(1u));
  int refused = 99;
  EXPECT_THAT(tx.try_send_numbered(std::move(refused)), ErrorIs(RuntimeError::ChannelFull));
  std::map<int, std::uint64_t> numbers;
  auto waiting = [](Sender<int> s, int v, std::map<int, std::uint64_t>& out) -> Task<void> {
    auto n = co_await s.send_numbered(v);
    if (n) out[v] = *n;
  };
  rt.spawn_detached(waiting(tx, 12, numbers));
  rt.spawn_detached(waiting(other, 13, numbers));
  rt.run_until_idle();
  EXPECT_TRUE(numbers.empty()) << "both wait for room";
  std::vector<int> got;
  EXPECT_EQ(rx.try_receive_many(got, 3), 3u);
  EXPECT_EQ(got, (std::vector<int>{10, 11, 12}));
  rt.run_until_idle();
  EXPECT_EQ(numbers, (std::map<int, std::uint64_t>{{12, 2}, {13, 3}}));
  tx = Sender<int>();
  other = Sender<int>();
  EXPECT_EQ(rx.try_receive_many(got, 8), 1u);
  EXPECT_EQ(got.back(), 13);
  EXPECT_EQ(rx.try_receive_many(got, 8), 0u);
  EXPECT_TRUE(rx.ended());
}

// Numbers handed out on several threads agree with the order the receiver sees.
TEST(ChannelTest, NumbersMatchTheReceiveOrderUnderContention) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  constexpr int kProducers = 4;
  constexpr int kItems = 1500;
  auto [tx, rx] = make_channel<int>(8);
  std::mutex mu;
  std::map<int, std::uint64_t> numbers;
  auto produce_numbered = [](Sender<int> s, int p, std::mutex& m, std::map<int, std::uint64_t>& out) -> Task<void> {
    for (int i = 0; i < kItems; ++i) {
      const int v = p * kItems + i;
      auto n = co_await s.send_numbered(v);
      if (!n) co_return;
      std::lock_guard lock(m);
      out[v] = *n;
    }
  };
  for (int p = 0; p < kProducers; ++p) (*rt)->spawn_detached(produce_numbered(tx, p, mu, numbers));
  tx = Sender<int>();
  auto consume_all = [](Receiver<int>& r) -> Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      if (r.try_receive_many(out, 5) > 0) continue;
      auto v = co_await r.receive();
      if (!v) break;
      out.push_back(*v);
    }
    co_return out;
  };
  auto order = (*rt)->block_on(consume_all(rx));
  ASSERT_TRUE(order.has_value());
  ASSERT_EQ(order->size(), static_cast<std::size_t>(kProducers * kItems));
  // A producer's sender goes only when its task ends, after its last number was kept.
  std::lock_guard lock(mu);
  ASSERT_EQ(numbers.size(), order->size());
  for (std::size_t k = 0; k < order->size(); ++k) ASSERT_EQ(numbers[(*order)[k]], k) << "item " << k;
}

}  // namespace
}  // namespace zadazi::runtime
