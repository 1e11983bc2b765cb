#include <gtest/gtest.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/cancel_token.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/test_runtime.h>

#include <atomic>
#include <vector>

namespace zadazi::runtime {
namespace {

Task<void> wait_and_log(EventListener l, int id, std::vector<int>& woken) {
  co_await l.wait();
  woken.push_back(id);
}

TEST(EventTest, NotificationBetweenListenAndWaitIsNotMissed) {
  TestRuntime rt;
  Event ev;
  bool ready = false;
  std::vector<int> woken;
  auto l = ev.listen();
  // The condition is checked after listening; the notifier sets it and notifies before the wait starts.
  ready = true;
  ev.notify_one();
  EXPECT_TRUE(l.notified());
  rt.spawn_detached(wait_and_log(std::move(l), 1, woken));
  rt.run_until_idle();
  EXPECT_TRUE(ready);
  EXPECT_EQ(woken, (std::vector<int>{1}));
}

TEST(EventTest, NotifyOneWakesTheOldestListener) {
  TestRuntime rt;
  Event ev;
  std::vector<int> woken;
  for (int id = 1; id <= 3; ++id) rt.spawn_detached(wait_and_log(ev.listen(), id, woken));
  rt.run_until_idle();
  ev.notify_one();
  rt.run_until_idle();
  EXPECT_EQ(woken, (std::vector<int>{1}));
  ev.notify_all();
  rt.run_until_idle();
  EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ev.listeners(), 0u);
}

TEST(EventTest, LaterListenersMissEarlierNotifications) {
  Event ev;
  ev.notify_all();
  auto l = ev.listen();
  EXPECT_FALSE(l.notified());
}

TEST(EventTest, DroppedListenerPassesItsNotificationOn) {
  TestRuntime rt;
  Event ev;
  std::vector<int> woken;
  auto first = ev.listen();
  rt.spawn_detached(wait_and_log(ev.listen(), 2, woken));
  rt.run_until_idle();
  ev.notify_one();
  EXPECT_TRUE(first.notified());
  { auto gone = std::move(first); }
  rt.run_until_idle();
  EXPECT_EQ(woken, (std::vector<int>{2}));
}

TEST(EventTest, CancelledWaitPassesTheNotificationOnWhenDropped) {
  TestRuntime rt;
  Event ev;
  std::vector<int> woken;
  auto h = rt.spawn(wait_and_log(ev.listen(), 1, woken));
  rt.spawn_detached(wait_and_log(ev.listen(), 2, woken));
  rt.run_until_idle();
  // Notified and cancelled in the same turn: the cancellation reaches the first listener first.
  h.abort();
  ev.notify_one();
  rt.run_until_idle();
  EXPECT_EQ(woken, (std::vector<int>{2}));
  EXPECT_EQ(ev.listeners(), 0u);
}

TEST(EventTest, CancelledWaiterLeavesNoTrace) {
  TestRuntime rt;
  Event ev;
  std::vector<int> woken;
  auto h = rt.spawn(wait_and_log(ev.listen(), 1, woken));
  rt.run_until_idle();
  EXPECT_EQ(ev.listeners(), 1u);
  h.abort();
  rt.run_until_idle();
  EXPECT_EQ(ev.listeners(), 0u);
  ev.notify_all();
  rt.run_until_idle();
  EXPECT_TRUE(woken.empty());
}

// Waits until `value` reaches `target` the 'listen, then check, then wait' way.
Task<void> wait_for(Event& ev, std::atomic<int>& value, int target) {
  for (;;) {
    auto l = ev.listen();
    if (value.load() >= target) co_return;
    co_await l.wait();
  }
}

// Two tasks hand a turn back and forth; a lost wake-up would stall them for good.
Task<void> ping_pong(Event& mine, std::atomic<int>& my_turns, Event& theirs, std::atomic<int>& their_turns, int rounds,
                     bool first) {
  for (int i = 0; i < rounds; ++i) {
    if (!first || i > 0) co_await wait_for(mine, my_turns, i + (first ? 0 : 1));
    their_turns.fetch_add(1);
    theirs.notify_all();
  }
}

Task<void> both(Runtime& rt, Event& a, std::atomic<int>& ta, Event& b, std::atomic<int>& tb, int rounds) {
  rt.spawn_detached(ping_pong(b, tb, a, ta, rounds, false));
  co_await ping_pong(a, ta, b, tb, rounds, true);
  co_await wait_for(a, ta, rounds);
}

TEST(EventTest, NoWakeUpIsLostBetweenTwoThreads) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  Event a;
  Event b;
  std::atomic<int> turns_a{0};
  std::atomic<int> turns_b{0};
  constexpr int kRounds = 3000;
  ASSERT_TRUE((*rt)->block_on(both(**rt, a, turns_a, b, turns_b, kRounds)));
  EXPECT_EQ(turns_a.load(), kRounds);
  EXPECT_EQ(turns_b.load(), kRounds);
}

Task<void> wait_token(CancelToken t, int id, std::vector<int>& woken) {
  co_await t.cancelled();
  woken.push_back(id);
}

TEST(CancelTokenTest, CancelWakesEveryWaiterOnce) {
  TestRuntime rt;
  CancelToken token;
  std::vector<int> woken;
  rt.spawn_detached(wait_token(token, 1, woken));
  rt.spawn_detached(wait_token(token, 2, woken));
  rt.run_until_idle();
  EXPECT_TRUE(woken.empty());
  token.cancel();
  token.cancel();
  rt.run_until_idle();
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  rt.spawn_detached(wait_token(token, 3, woken));
  rt.run_until_idle();
  EXPECT_EQ(woken, (std::vector<int>{1, 2, 3})) << "an already cancelled token completes at once";
}

TEST(CancelTokenTest, ChildFollowsItsParentButNotTheOtherWay) {
  CancelToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  child.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  auto other = parent.child();
  parent.cancel();
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancelTokenTest, CancelledWaitOnTheTokenLeavesNothing) {
  TestRuntime rt;
  CancelToken token;
  std::vector<int> woken;
  auto h = rt.spawn(wait_token(token, 1, woken));
  rt.run_until_idle();
  h.abort();
  rt.run_until_idle();
  EXPECT_TRUE(h.finished());
  token.cancel();
  rt.run_until_idle();
  EXPECT_TRUE(woken.empty());
}

}  // namespace
}  // namespace zadazi::runtime
