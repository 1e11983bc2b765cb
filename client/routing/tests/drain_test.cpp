#include "orvalis/routing/drain.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using zadazi::runtime::Task;
using zadazi::runtime::TestRuntime;

// A drain step that only records that it ran.
Task<void> record(std::vector<std::string>* steps, const char* name) {
  steps->push_back(name);
  co_return;
}

struct Rig {
  TestRuntime rt;
  std::shared_ptr<FlushScope> flush = std::make_shared<FlushScope>();
  ScopeRef scope = std::make_shared<NotificationScope>();
  zadazi::runtime::AsyncRwLock lock;
  std::vector<std::string> steps;

  void start() {
    rt.spawn_detached(
        drain_then_reconnect(DrainSteps{rt, *flush, scope, lock, [this] { return record(&steps, "commit"); },
                                        [this] { steps.push_back("close"); }, [this] { steps.push_back("wake"); }}));
    rt.run_until_idle();
  }
};

TEST(DrainTest, SettlesThenClosesTheLockThenWakesTheLifecycle) {
  Rig r;
  auto hold = r.flush->try_hold();
  ASSERT_TRUE(hold);
  r.start();
  EXPECT_TRUE(r.steps.empty());  // waiting for the queued stanza
  hold->release();
  r.rt.run_until_idle();
  EXPECT_EQ(r.steps, (std::vector<std::string>{"commit", "close", "wake"}));
}

TEST(DrainTest, ReadersThatNeverLeaveHoldItForFiveSecondsAndNoNewOnesGetIn) {
  Rig r;
  auto reader = r.lock.try_read();
  ASSERT_TRUE(reader);
  r.start();
  EXPECT_EQ(r.steps, std::vector<std::string>{"commit"});
  // Closed to new readers: an undecryptable message's acknowledgement task does not start.
  bool ran = false;
  EXPECT_FALSE(spawn_tracked_task(r.rt, r.lock, [](bool& x) -> Task<void> {
    x = true;
    co_return;
  }(ran)));
  r.rt.advance(kDrainReaderLimit - 1ms);
  EXPECT_EQ(r.steps.size(), 1u);
  r.rt.advance(1ms);
  EXPECT_EQ(r.steps, (std::vector<std::string>{"commit", "close", "wake"}));
  EXPECT_FALSE(ran);
}

TEST(DrainTest, ARetiredConnectionCommitsNothingAndWakesNobody) {
  Rig r;
  auto hold = r.flush->try_hold();
  r.start();
  r.scope->retire();
  r.rt.advance(kDrainSettleLimit);
  EXPECT_TRUE(r.steps.empty());
}

TEST(DrainTest, TrackedTasksHoldAReaderUntilTheyEnd) {
  TestRuntime rt;
  zadazi::runtime::AsyncRwLock lock;
  ASSERT_TRUE(spawn_tracked_task(rt, lock, [](TestRuntime& t) -> Task<void> { co_await t.sleep(1s); }(rt)));
  rt.run_until_idle();
  EXPECT_FALSE(lock.try_write());
  rt.advance(1s);
  EXPECT_TRUE(lock.try_write());
}

// The work holds the last reference to what owns the lock (a nack task and its client): the reader goes back
// to a lock that still exists.
TEST(DrainTest, ATrackedTaskHoldingTheLastReferenceToTheLocksOwnerReleasesItsReaderFirst) {
  struct Owner {
    zadazi::runtime::AsyncRwLock lock;
  };
  TestRuntime rt;
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  bool ran = false;
  ASSERT_TRUE(spawn_tracked_task(
      rt, owner->lock,
      [](std::shared_ptr<Owner>, bool& x) -> Task<void> {
        x = true;
        co_return;
      }(owner, ran),
      owner));
  owner.reset();
  rt.run_until_idle();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orvalis::client
