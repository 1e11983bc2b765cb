#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>
#include <zadazi/runtime/cancel_token.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/semaphore.h>
#include <zadazi/runtime/test_runtime.h>
#include <zadazi/runtime/timeout.h>

#include <chrono>
#include <vector>

namespace zadazi::runtime {
namespace {

using namespace std::chrono_literals;
using velmora_test::ErrorIs;
using velmora_test::IsOk;
using velmora_test::IsOkAndHolds;

Task<void> sleep_and_log(Runtime& rt, Duration d, int id, std::vector<std::pair<int, TimePoint>>& log) {
  co_await rt.sleep(d);
  log.emplace_back(id, rt.now());
}

TEST(TestRuntimeTest, AdvanceFiresDueTimersInDeadlineOrder) {
  TestRuntime rt;
  std::vector<std::pair<int, TimePoint>> log;
  rt.spawn_detached(sleep_and_log(rt, 30ms, 3, log));
  rt.spawn_detached(sleep_and_log(rt, 10ms, 1, log));
  rt.spawn_detached(sleep_and_log(rt, 20ms, 2, log));
  rt.spawn_detached(sleep_and_log(rt, 20ms, 22, log));  // a tie fires in arming order
  rt.run_until_idle();
  EXPECT_EQ(rt.armed_timers(), 4u);
  rt.advance(15ms);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], std::make_pair(1, TimePoint(10ms)));
  EXPECT_EQ(rt.now(), TimePoint(15ms));
  rt.advance(1s);
  EXPECT_EQ(log, (std::vector<std::pair<int, TimePoint>>{
                     {1, TimePoint(10ms)}, {2, TimePoint(20ms)}, {22, TimePoint(20ms)}, {3, TimePoint(30ms)}}));
  EXPECT_EQ(rt.now(), TimePoint(1015ms));
  EXPECT_EQ(rt.armed_timers(), 0u);
}

Task<void> sleep_twice(Runtime& rt, std::vector<std::pair<int, TimePoint>>& log) {
  co_await rt.sleep(10ms);
  log.emplace_back(1, rt.now());
  co_await rt.sleep(10ms);  // armed while advance is under way: fires within the same advance
  log.emplace_back(2, rt.now());
}

TEST(TestRuntimeTest, TimersArmedDuringAdvanceFireWhenDue) {
  TestRuntime rt;
  std::vector<std::pair<int, TimePoint>> log;
  rt.spawn_detached(sleep_twice(rt, log));
  rt.advance(25ms);
  EXPECT_EQ(log, (std::vector<std::pair<int, TimePoint>>{{1, TimePoint(10ms)}, {2, TimePoint(20ms)}}));
}

TEST(TestRuntimeTest, AdvanceByTheLongestDurationSaturatesTheClock) {
  TestRuntime rt;
  std::vector<std::pair<int, TimePoint>> log;
  rt.advance(5ms);
  rt.spawn_detached(sleep_and_log(rt, Duration::max(), 1, log));
  rt.advance(Duration::max());
  EXPECT_EQ(log, (std::vector<std::pair<int, TimePoint>>{{1, TimePoint::max()}}));
  EXPECT_EQ(rt.now(), TimePoint::max());
}

TEST(TestRuntimeTest, CancelledSleepDisarmsItsTimer) {
  TestRuntime rt;
  std::vector<std::pair<int, TimePoint>> log;
  auto h = rt.spawn(sleep_and_log(rt, 1h, 1, log));
  rt.run_until_idle();
  EXPECT_EQ(rt.armed_timers(), 1u);
  h.abort();
  rt.run_until_idle();
  EXPECT_EQ(rt.armed_timers(), 0u);
  EXPECT_FALSE(rt.advance_to_next_timer());
  EXPECT_TRUE(log.empty());
}

TEST(TestRuntimeTest, AdvanceToNextTimerJumpsTheClock) {
  TestRuntime rt;
  std::vector<std::pair<int, TimePoint>> log;
  rt.spawn_detached(sleep_and_log(rt, 42s, 1, log));
  EXPECT_EQ(rt.run(Task<int>([]() -> Task<int> { co_return 5; }())), std::optional<int>(5));
  EXPECT_TRUE(rt.advance_to_next_timer());
  EXPECT_EQ(rt.now(), TimePoint(42s));
  EXPECT_EQ(log.size(), 1u);
}

TEST(DurationTest, SecondsAndNanosSaturate) {
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanos;
    Duration expected;
  };
  const Case cases[] = {
      {0, 0, Duration(0)},
      {1, 500, Duration(1'000'000'500)},
      {0, 2'500'000'000u, Duration(2'500'000'000)},
      {~std::uint64_t{0}, 0, Duration::max()},
      {9'223'372'036, 999'999'999, Duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_from(c.seconds, c.nanos), c.expected) << c.seconds << " s " << c.nanos << " ns";
  }
}

// ---- timeout races ----

Task<int> ready_now() { co_return 7; }

Task<int> ready_after(Runtime& rt, Duration d, int v) {
  co_await rt.sleep(d);
  co_return v;
}

template <typename T>
Task<void> store(Task<T> t, std::optional<T>& out) {
  out.emplace(co_await std::move(t));
}

TEST(RuntimeTimeoutTest, ReadyFutureWinsAndReleasesTheTimerUnfired) {
  TestRuntime rt;
  std::optional<std::expected<int, RuntimeError>> out;
  rt.spawn_detached(store(runtime_timeout(rt, 5s, ready_now()), out));
  rt.run_until_idle();
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, IsOkAndHolds(7));
  EXPECT_EQ(rt.armed_timers(), 0u);
  EXPECT_EQ(rt.now(), TimePoint(0));
}

TEST(RuntimeTimeoutTest, ElapsedWhenTheDurationPassesFirst) {
  TestRuntime rt;
  std::optional<std::expected<int, RuntimeError>> out;
  rt.spawn_detached(store(runtime_timeout(rt, 2s, ready_after(rt, 3s, 1)), out));
  rt.advance(1999ms);
  EXPECT_FALSE(out);
  rt.advance(1ms);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, ErrorIs(RuntimeError::Elapsed));
  EXPECT_EQ(rt.armed_timers(), 0u) << "the raced sleep was cancelled with its future";
}

TEST(RuntimeTimeoutTest, FutureWinsATieWithTheTimer) {
  TestRuntime rt;
  std::optional<std::expected<int, RuntimeError>> out;
  rt.spawn_detached(store(runtime_timeout(rt, 2s, ready_after(rt, 2s, 9)), out));
  rt.advance(2s);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, IsOkAndHolds(9));
}

Task<int> yield_then_sleep(Runtime& rt, Duration d, int v) {
  co_await rt.yield_now();  // the race's timer is armed before this task's own
  co_await rt.sleep(d);
  co_return v;
}

TEST(RuntimeTimeoutTest, FutureWinsATieWithATimerArmedBeforeIt) {
  TestRuntime rt;
  std::optional<std::expected<int, RuntimeError>> out;
  rt.spawn_detached(store(runtime_timeout(rt, 2s, yield_then_sleep(rt, 2s, 9)), out));
  rt.run_until_idle();
  ASSERT_EQ(rt.armed_timers(), 2u);
  rt.advance(2s);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, IsOkAndHolds(9));
}

TEST(RuntimeTimeoutTest, ClockStartsAtTheFirstAwait) {
  TestRuntime rt;
  std::optional<std::expected<int, RuntimeError>> out;
  auto race = runtime_timeout(rt, 1s, ready_after(rt, 1h, 0));
  rt.advance(10s);  // the race is made but not awaited yet
  rt.spawn_detached(store(std::move(race), out));
  rt.advance(999ms);
  EXPECT_FALSE(out);
  rt.advance(1ms);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, ErrorIs(RuntimeError::Elapsed));
}

Task<std::expected<int, RuntimeError>> receive_int(OneshotReceiver<int>& rx) { co_return co_await rx.receive(); }

TEST(RuntimeTimeoutTest, DroppedOneshotSenderEndsTheRaceWithCanceledNotElapsed) {
  TestRuntime rt;
  auto [tx, rx] = make_oneshot<int>();
  std::optional<std::expected<std::expected<int, RuntimeError>, RuntimeError>> out;
  rt.spawn_detached(store(runtime_timeout(rt, 5s, receive_int(rx)), out));
  rt.run_until_idle();
  { auto gone = std::move(tx); }
  rt.run_until_idle();
  ASSERT_TRUE(out);
  ASSERT_THAT(*out, IsOk()) << "the race ended before its timer";
  EXPECT_THAT(**out, ErrorIs(RuntimeError::SenderDropped));
  EXPECT_EQ(message((**out).error()), "canceled");
}

Task<void> listen_and_wait(Event& ev) {
  auto l = ev.listen();
  co_await l.wait();
}

TEST(RuntimeTimeoutTest, ElapsedRaceDropsTheEventListener) {
  TestRuntime rt;
  Event ev;
  std::optional<std::expected<void, RuntimeError>> out;
  rt.spawn_detached(store(runtime_timeout(rt, 1s, listen_and_wait(ev)), out));
  rt.run_until_idle();
  EXPECT_EQ(ev.listeners(), 1u);
  rt.advance(1s);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, ErrorIs(RuntimeError::Elapsed));
  EXPECT_EQ(ev.listeners(), 0u);
}

TEST(RuntimeTimeoutTest, NotifiedEventWins) {
  TestRuntime rt;
  Event ev;
  std::optional<std::expected<void, RuntimeError>> out;
  rt.spawn_detached(store(runtime_timeout(rt, 1s, listen_and_wait(ev)), out));
  rt.run_until_idle();
  ev.notify_all();
  rt.run_until_idle();
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, IsOk());
  EXPECT_EQ(rt.armed_timers(), 0u);
}

Task<int> lock_then(AsyncMutex& m, int v) {
  auto g = co_await m.lock();
  co_return v;
}

TEST(RuntimeTimeoutTest, ElapsedRaceTakesItsWaiterOutOfTheMutexQueue) {
  TestRuntime rt;
  AsyncMutex m;
  auto held = m.try_lock();
  std::optional<std::expected<int, RuntimeError>> out;
  rt.spawn_detached(store(runtime_timeout(rt, 1s, lock_then(m, 3)), out));
  rt.run_until_idle();
  EXPECT_EQ(m.queued(), 1u);
  rt.advance(1s);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, ErrorIs(RuntimeError::Elapsed));
  EXPECT_EQ(m.queued(), 0u);
  held->unlock();
  EXPECT_FALSE(m.is_locked());
}

TEST(RuntimeTimeoutTest, CancellingTheAwaitingTaskCancelsBothSides) {
  TestRuntime rt;
  AsyncMutex m;
  auto held = m.try_lock();
  std::optional<std::expected<int, RuntimeError>> out;
  auto h = rt.spawn(store(runtime_timeout(rt, 1h, lock_then(m, 3)), out));
  rt.run_until_idle();
  h.abort();
  rt.run_until_idle();
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(out);
  EXPECT_EQ(m.queued(), 0u);
  EXPECT_EQ(rt.armed_timers(), 0u);
}

TEST(UntilCancelledTest, TokenCancelledFirst) {
  TestRuntime rt;
  CancelToken token;
  std::optional<std::expected<int, RuntimeError>> out;
  rt.spawn_detached(store(until_cancelled(token, ready_after(rt, 1h, 1)), out));
  rt.run_until_idle();
  token.cancel();
  rt.run_until_idle();
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, ErrorIs(RuntimeError::Cancelled));
  EXPECT_EQ(rt.armed_timers(), 0u);
}

TEST(UntilCancelledTest, WorkFinishesFirst) {
  TestRuntime rt;
  CancelToken token;
  std::optional<std::expected<int, RuntimeError>> out;
  rt.spawn_detached(store(until_cancelled(token, ready_after(rt, 1s, 4)), out));
  rt.advance(1s);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, IsOkAndHolds(4));
}

}  // namespace
}  // namespace zadazi::runtime
