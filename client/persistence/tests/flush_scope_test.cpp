#include "orvalis/persistence/flush_scope.h"

#include <gtest/gtest.h>
#include <platform/log/testing.h>
#include <zadazi/runtime/test_runtime.h>

#include <boost/asio/awaitable.hpp>

namespace orvalis::persistence {
namespace {

using namespace std::chrono_literals;
using zadazi::runtime::Task;

Task<void> sleeper(zadazi::runtime::Runtime& rt, zadazi::runtime::Duration d, int& done) {
  co_await rt.sleep(d);
  ++done;
}

struct ScopeTest : ::testing::Test {
  zadazi::runtime::TestRuntime rt;
  std::shared_ptr<FlushScope> scope = FlushScope::create();
  std::optional<SettleOutcome> outcome;

  void start_wait(zadazi::runtime::Duration timeout) {
    rt.spawn_detached([](std::shared_ptr<FlushScope> s, zadazi::runtime::Runtime& rt, zadazi::runtime::Duration t,
                         std::optional<SettleOutcome>& out) -> Task<void> {
      out = co_await s->wait_settled(rt, t);
    }(scope, rt, timeout, outcome));
    rt.run_until_idle();
  }
};

TEST_F(ScopeTest, NothingRunningIsSettledAtOnceOpenOrClosed) {
  start_wait(5s);
  EXPECT_EQ(outcome, SettleOutcome::Settled);
  scope->close();
  outcome.reset();
  start_wait(5s);
  EXPECT_EQ(outcome, SettleOutcome::Settled);
}

TEST_F(ScopeTest, ClosedScopeSettlesWhenItsLastTaskEnds) {
  int done = 0;
  ASSERT_TRUE(scope->spawn_tracked(rt, sleeper(rt, 1s, done)));
  ASSERT_TRUE(scope->spawn_tracked(rt, sleeper(rt, 2s, done)));
  rt.run_until_idle();
  scope->close();
  EXPECT_FALSE(scope->spawn_tracked(rt, sleeper(rt, 1ms, done)));  // dropped unstarted
  start_wait(5s);
  rt.advance(1s);
  rt.run_until_idle();
  EXPECT_FALSE(outcome);
  rt.advance(1s);
  rt.run_until_idle();
  EXPECT_EQ(outcome, SettleOutcome::Settled);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(scope->running(), 0u);
}

TEST_F(ScopeTest, TaskOutlivingTheTimeoutIsReportedAfterTheTimeoutNotBefore) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger log_scope(&logger, platform::log::Level::Warn);
  int done = 0;
  ASSERT_TRUE(scope->spawn_tracked(rt, sleeper(rt, 10s, done)));
  rt.run_until_idle();
  scope->close();
  start_wait(2s);
  rt.advance(1999ms);
  rt.run_until_idle();
  EXPECT_FALSE(outcome);
  rt.advance(1ms);
  rt.run_until_idle();
  EXPECT_EQ(outcome, SettleOutcome::TimedOut);
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "FlushScope timed out with 1 pending task(s)");
  EXPECT_EQ(scope->running(), 1u);
}

TEST_F(ScopeTest, DeadlineBeyondTheClockSaturates) {
  int done = 0;
  ASSERT_TRUE(scope->spawn_tracked(rt, sleeper(rt, 1s, done)));
  rt.run_until_idle();
  start_wait(zadazi::runtime::Duration::max());
  EXPECT_FALSE(outcome);  // a wrapped deadline would have timed out at once
  rt.advance(1s);
  rt.run_until_idle();
  EXPECT_EQ(outcome, SettleOutcome::Settled);
}

TEST_F(ScopeTest, HoldsCountWithTrackedTasksAndOnlyAReopenAdmitsAgain) {
  int done = 0;
  auto first = scope->try_hold();
  ASSERT_TRUE(first);
  ASSERT_TRUE(scope->spawn_tracked(rt, sleeper(rt, 1s, done)));
  rt.run_until_idle();
  EXPECT_EQ(scope->running(), 2u);

  // A moved hold is given back once, by its last owner.
  FlushScope::Hold moved = std::move(*first);
  first.reset();
  EXPECT_EQ(scope->running(), 2u);

  scope->close();
  EXPECT_FALSE(scope->try_hold());
  start_wait(5s);
  rt.advance(1s);
  rt.run_until_idle();
  EXPECT_FALSE(outcome);  // the hold still counts after the task ended
  moved.release();
  moved.release();
  rt.run_until_idle();
  EXPECT_EQ(outcome, SettleOutcome::Settled);
  EXPECT_EQ(scope->running(), 0u);
  EXPECT_TRUE(scope->closed());

  scope->reopen();
  EXPECT_FALSE(scope->closed());
  auto again = scope->try_hold();
  EXPECT_TRUE(again && again->held());
  EXPECT_EQ(scope->running(), 1u);
}

TEST_F(ScopeTest, TrackedTaskDestroyedUnfinishedGivesItsUnitBack) {
  int done = 0;
  {
    zadazi::runtime::TestRuntime other;
    ASSERT_TRUE(scope->spawn_tracked(other, sleeper(other, 1h, done)));
    other.run_until_idle();
    EXPECT_EQ(scope->running(), 1u);
  }  // the runtime goes away with the task suspended
  EXPECT_EQ(scope->running(), 0u);
  EXPECT_EQ(done, 0);
}

}  // namespace
}  // namespace orvalis::persistence
