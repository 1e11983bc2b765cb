#include "orvalis/requests/notification_scope.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include "internal/group_repair_expiry.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using zadazi::runtime::Task;
using zadazi::runtime::TestRuntime;

Task<int> slow_work(TestRuntime& rt, int& steps) {
  ++steps;
  co_await rt.sleep(10s);
  ++steps;
  co_return 42;
}

struct ScopedRun {
  std::optional<std::optional<int>> out;
};

void start(TestRuntime& rt, ScopeRef scope, std::uint64_t generation,
           std::shared_ptr<std::atomic<std::uint64_t>> current, int& steps, ScopedRun& run) {
  rt.spawn_detached([](TestRuntime& r, ScopeRef s, std::uint64_t g, std::shared_ptr<std::atomic<std::uint64_t>> c,
                       int& st, ScopedRun& o) -> Task<void> {
    o.out.emplace(co_await run_in_scope<int>(std::move(s), g, std::move(c), slow_work(r, st)));
  }(rt, std::move(scope), generation, std::move(current), steps, run));
  rt.run_until_idle();
}

TEST(RunInScopeTest, RunsToItsEndWithoutAScope) {
  TestRuntime rt;
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(3);
  int steps = 0;
  ScopedRun run;
  start(rt, nullptr, 3, gen, steps, run);
  rt.advance(10s);
  ASSERT_TRUE(run.out);
  EXPECT_EQ(*run.out, 42);
  EXPECT_EQ(steps, 2);
}

TEST(RunInScopeTest, StopsWhenTheConnectionMovesOn) {
  struct Case {
    const char* name;
    bool retire_before, bump_before, retire_during, bump_during;
    int steps;
  };
  const Case cases[] = {
      {"retired before start: never polled", true, false, false, false, 0},
      {"newer generation before start: never polled", false, true, false, false, 0},
      {"retired between polls: effects stop there", false, false, true, false, 1},
      {"generation changed with the scope live", false, false, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    ScopeSlot slot;
    auto scope = slot.install_fresh();
    auto gen = std::make_shared<std::atomic<std::uint64_t>>(1);
    if (c.retire_before) scope->retire();
    if (c.bump_before) gen->store(2);
    int steps = 0;
    ScopedRun run;
    start(rt, scope, 1, gen, steps, run);
    rt.advance(5s);
    if (c.retire_during) slot.install_fresh();
    if (c.bump_during) gen->store(2);
    rt.advance(10s);
    ASSERT_TRUE(run.out);
    EXPECT_FALSE(*run.out);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(rt.armed_timers(), 0u);
  }
}

TEST(NotificationScopeTest, RetiresOnceAndWakesListeners) {
  TestRuntime rt;
  auto scope = std::make_shared<NotificationScope>();
  bool woke = false;
  rt.spawn_detached([](ScopeRef s, bool& w) -> Task<void> {
    co_await wait_retired(std::move(s));
    w = true;
  }(scope, woke));
  rt.run_until_idle();
  EXPECT_FALSE(woke);
  EXPECT_TRUE(scope->retire());
  EXPECT_FALSE(scope->retire());
  rt.run_until_idle();
  EXPECT_TRUE(woke);
}

TEST(GroupRepairExpiryTest, OnlyItsOwnEntryIsForgottenAndATeardownLeavesTheTable) {
  struct Case {
    const char* name;
    bool replaced;  // a newer entry took the key meanwhile
    bool teardown;  // the connection ended during the wait
    bool scoped;
    bool removed;
  } cases[] = {
      {"expires", false, false, true, true},
      {"replaced", true, false, true, false},
      {"teardown", false, true, true, false},
      {"no scope", false, false, false, true},
  };
  for (const auto& c : cases) {
    zadazi::runtime::TestRuntime rt;
    auto table = std::make_shared<GroupRepairTable>();
    table->entries["chat"] = 1;
    table->entries["other"] = 7;
    auto scope = c.scoped ? std::make_shared<NotificationScope>() : nullptr;
    auto task = rt.spawn(expire_group_repair_entry(rt, table, "chat", 1, scope));
    rt.run_until_idle();
    if (c.replaced) table->entries["chat"] = 2;
    rt.advance(kGroupRepairExpiry - std::chrono::seconds(1));
    EXPECT_EQ(table->entries.count("chat"), 1u) << c.name;
    if (c.teardown) {
      scope->retire();
      rt.run_until_idle();
      EXPECT_TRUE(task.finished()) << c.name;  // woken at once, not at the end of the minute
    }
    rt.advance(std::chrono::seconds(1));
    EXPECT_TRUE(task.finished()) << c.name;
    EXPECT_EQ(table->entries.count("chat"), c.removed ? 0u : 1u) << c.name;
    EXPECT_EQ(table->entries.count("other"), 1u) << c.name;
  }
}

}  // namespace
}  // namespace orvalis::client
