#include "zadazi/store/portable_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "run_task.h"
#include "zadazi/runtime/event.h"
#include "zadazi/runtime/test_runtime.h"

namespace zadazi::store {
namespace {

using namespace std::chrono_literals;
using Cache = PortableCache<std::string, int>;

struct PortableCacheTest : ::testing::Test {
  runtime::TestRuntime rt;

  template <typename T>
  T run(runtime::Task<T> task) {
    return testing::run_to_end(rt, std::move(task));
  }
  PortableCacheSettings<int> bounded(std::uint64_t n) {
    PortableCacheSettings<int> s;
    s.max_capacity = n;
    return s;
  }
};

TEST_F(PortableCacheTest, ModesFollowTheSettings) {
  struct Case {
    PortableCacheSettings<int> settings;
    CacheMode mode;
  };
  const EvictGuard<int> guard = [](const int&) { return true; };
  const Case cases[] = {
      {{}, CacheMode::Plain},
      {{~std::uint64_t{0}, std::nullopt, std::nullopt, nullptr}, CacheMode::Plain},
      {{10, std::nullopt, std::nullopt, nullptr}, CacheMode::Indexed},
      {{std::nullopt, 5s, std::nullopt, nullptr}, CacheMode::Indexed},
      {{std::nullopt, std::nullopt, std::nullopt, guard}, CacheMode::Unindexed},
      {{~std::uint64_t{0}, std::nullopt, std::nullopt, guard}, CacheMode::Unindexed},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Cache c(rt, cases[i].settings);
    EXPECT_EQ(c.mode(), cases[i].mode);
  }
}

TEST_F(PortableCacheTest, ZeroCapacityStoresNothing) {
  Cache c(rt, bounded(0));
  run(c.insert("a", 1));
  run(c.upsert_with("b", [](std::optional<int>) { return std::optional<int>(2); }));
  EXPECT_EQ(run(c.get("a")), std::nullopt);
  EXPECT_EQ(run(c.get("b")), std::nullopt);
  int inits = 0;
  auto init = [&]() -> runtime::Task<int> { co_return ++inits; };
  EXPECT_EQ(run(c.get_or_init("k", init)), 1);
  EXPECT_EQ(run(c.get_or_init("k", init)), 2);  // nothing was stored: every caller runs its own
}

TEST_F(PortableCacheTest, SecondChanceEviction) {
  struct Case {
    bool read_first;
    std::string evicted;
  };
  for (const auto& c : {Case{false, "a"}, Case{true, "b"}}) {
    SCOPED_TRACE(c.read_first);
    Cache cache(rt, bounded(2));
    run(cache.insert("a", 1));
    run(cache.insert("b", 2));
    if (c.read_first) {
      EXPECT_EQ(run(cache.get("a")), 1);
    }
    run(cache.insert("c", 3));
    EXPECT_EQ(run(cache.get(c.evicted)), std::nullopt);
    EXPECT_EQ(run(cache.get("c")), 3);
    const auto stats = run(cache.stats());
    EXPECT_EQ(stats.evictions, 1u);
    EXPECT_EQ(stats.entries, 2u);
  }
}

TEST_F(PortableCacheTest, ReplacingKeepsThePlaceInTheEvictionOrder) {
  Cache cache(rt, bounded(2));
  run(cache.insert("a", 1));
  run(cache.insert("b", 2));
  run(cache.insert("a", 10));
  run(cache.insert("c", 3));
  EXPECT_EQ(run(cache.get("a")), std::nullopt);
  EXPECT_EQ(run(cache.get("b")), 2);
}

TEST_F(PortableCacheTest, TimeToLiveExpiresAtExactlyTheLimit) {
  PortableCacheSettings<int> s;
  s.time_to_live = 10s;
  Cache cache(rt, s);
  run(cache.insert("a", 1));
  rt.advance(10s - 1ns);
  EXPECT_EQ(run(cache.get("a")), 1);
  rt.advance(1ns);
  EXPECT_EQ(run(cache.get("a")), std::nullopt);
  EXPECT_EQ(run(cache.stats()).entries, 0u);  // the expired entry was removed by the read

  // A replacement restarts the limit.
  run(cache.insert("b", 1));
  rt.advance(6s);
  run(cache.insert("b", 2));
  rt.advance(6s);
  EXPECT_EQ(run(cache.get("b")), 2);
}

TEST_F(PortableCacheTest, TimeToIdleIsRefreshedByReads) {
  PortableCacheSettings<int> s;
  s.time_to_idle = 16s;
  Cache cache(rt, s);
  run(cache.insert("a", 1));
  for (int i = 0; i < 5; ++i) {
    rt.advance(10s);
    EXPECT_EQ(run(cache.get("a")), 1);
  }
  rt.advance(16s);
  EXPECT_EQ(run(cache.get("a")), std::nullopt);
}

TEST_F(PortableCacheTest, ExpiredEntriesAreListedUntilMaintenance) {
  PortableCacheSettings<int> s;
  s.time_to_live = 1s;
  s.max_capacity = 100;
  Cache cache(rt, s);
  run(cache.insert("a", 1));
  run(cache.insert("b", 2));
  rt.advance(1s);
  run(cache.insert("c", 3));
  EXPECT_EQ(run(cache.entries()).size(), 3u);
  run(cache.run_maintenance());
  const auto left = run(cache.entries());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, "c");
}

TEST_F(PortableCacheTest, UpsertRemoveAndKeysWhere) {
  Cache cache(rt, bounded(10));
  auto add = [](int d) { return [d](std::optional<int> v) { return std::optional<int>(v.value_or(0) + d); }; };
  run(cache.upsert_with("a", add(1)));
  run(cache.upsert_with("a", add(5)));
  run(cache.upsert_with("b", add(2)));
  run(cache.upsert_with("a", [](std::optional<int>) { return std::optional<int>(); }));  // no change
  EXPECT_EQ(run(cache.get("a")), 6);
  auto evens = run(cache.keys_where([](const int& v) { return v % 2 == 0; }));
  std::sort(evens.begin(), evens.end());
  EXPECT_EQ(evens, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run(cache.remove_if("a", [](const int& v) { return v > 100; })), std::nullopt);
  EXPECT_EQ(run(cache.remove("a")), 6);
  EXPECT_EQ(run(cache.get("a")), std::nullopt);
  run(cache.invalidate_all());
  EXPECT_EQ(run(cache.get("b")), std::nullopt);
}

using LockCache = PortableCache<std::string, std::shared_ptr<int>>;

TEST_F(PortableCacheTest, AGuardedCacheGrowsPastItsBoundWhileEveryValueIsInUse) {
  PortableCacheSettings<std::shared_ptr<int>> s;
  s.max_capacity = 2;
  s.evict_guard = [](const std::shared_ptr<int>& v) { return v.use_count() < 2; };
  LockCache cache(rt, s);
  std::vector<std::shared_ptr<int>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_shared<int>(i));
    run(cache.insert("k" + std::to_string(i), held.back()));
  }
  auto stats = run(cache.stats());
  EXPECT_EQ(stats.entries, 4u);
  EXPECT_EQ(stats.over_capacity_inserts, 2u);
  EXPECT_EQ(stats.evictions, 0u);
  held.clear();  // nobody uses them now: the next insert evicts down to the bound
  run(cache.insert("new", std::make_shared<int>(9)));
  stats = run(cache.stats());
  EXPECT_EQ(stats.entries, 2u);
  EXPECT_TRUE(run(cache.get("new")).has_value());
}

// The expiry test of one record: an age equal to a limit expires; a stamp later than the reading is age 0;
// time-to-idle looks at the last refreshing read, time-to-live at the write.
TEST_F(PortableCacheTest, ExpiryTestOfAnOrderRecord) {
  struct Case {
    const char* name;
    std::optional<runtime::Duration> ttl, tti;
    runtime::Duration read_after;  // a refreshing read this long after the insert (0: none)
    std::int64_t reading_ns;       // the time reading, relative to the insert
    bool expired;
  };
  const Case cases[] = {
      {"age equal to the time to live", 10s, std::nullopt, 0s, 10'000'000'000, true},
      {"just below the time to live", 10s, std::nullopt, 0s, 9'999'999'999, false},
      {"zero time to live", 0s, std::nullopt, 0s, 0, true},
      {"stamp later than the reading", 1s, std::nullopt, 0s, -5'000'000'000, false},
      {"idle age equal to the limit", std::nullopt, 4s, 0s, 4'000'000'000, true},
      {"a read restarts the idle time", std::nullopt, 4s, 2s, 4'000'000'000, false},
      {"time to live ignores reads", 4s, std::nullopt, 2s, 4'000'000'000, true},
  };
  for (const auto& c : cases) {
    runtime::TestRuntime local;
    PortableCacheSettings<int> s;
    s.time_to_live = c.ttl;
    s.time_to_idle = c.tti;
    Cache cache(local, s);
    local.advance(10s);  // room for a reading before the insert
    const auto inserted = static_cast<std::int64_t>(local.now().count());
    testing::run_to_end(local, cache.insert("a", 1));
    if (c.read_after > 0s) {
      local.advance(c.read_after);
      EXPECT_TRUE(testing::run_to_end(local, cache.get("a")).has_value()) << c.name;
    }
    const auto records = testing::run_to_end(local, cache.order_records());
    ASSERT_EQ(records.size(), 1u) << c.name;
    const auto now = static_cast<std::uint64_t>(inserted + c.reading_ns);
    EXPECT_EQ(cache.is_expired_record(records[0].first, records[0].second, now), c.expired) << c.name;
    EXPECT_FALSE(cache.is_expired_record(records[0].first + 1, records[0].second, now)) << "no entry: " << c.name;
  }
}

TEST_F(PortableCacheTest, EntryVisitorSparesReadEntriesAndRenumbers) {
  Cache cache(rt, bounded(8));
  run(cache.insert("a", 1));
  run(cache.insert("b", 2));
  EXPECT_TRUE(run(cache.get("a")).has_value());  // marks "a" as read
  const auto records = run(cache.order_records());
  ASSERT_EQ(records.size(), 2u);
  const auto [a_seq, a_hash] = records[0];
  const auto [b_seq, b_hash] = records[1];
  EXPECT_EQ(cache.visit_entry({VisitOp::kVisit, a_seq, a_hash, 0}), VisitOutcome::Spared);
  EXPECT_EQ(cache.visit_entry({VisitOp::kVisit, a_seq, a_hash, 0}), VisitOutcome::Hit) << "the flag was cleared";
  EXPECT_EQ(cache.visit_entry({VisitOp::kVisit, b_seq, b_hash, 0}), VisitOutcome::Hit);
  EXPECT_EQ(cache.visit_entry({VisitOp::kVisit, 99, a_hash, 0}), VisitOutcome::Skip) << "no entry has that seq";
  EXPECT_EQ(cache.visit_entry({VisitOp::kRenumber, 99, a_hash, 100}), VisitOutcome::Skip);
  EXPECT_EQ(cache.visit_entry({VisitOp::kRenumber, b_seq, b_hash, 100}), VisitOutcome::Hit);
  EXPECT_EQ(cache.visit_entry({VisitOp::kVisit, b_seq, b_hash, 0}), VisitOutcome::Skip) << "it carries 100 now";
}

// A read entry survives one scan, comes out unread and behind every other entry, and goes in a later scan.
TEST_F(PortableCacheTest, ASparedEntryMovesBehindTheOthers) {
  Cache cache(rt, bounded(3));
  for (const char* k : {"a", "b", "c"}) run(cache.insert(k, 1));
  EXPECT_TRUE(run(cache.get("a")).has_value());
  auto keys = [&] {
    std::string out;
    for (const auto& [k, v] : run(cache.entries())) out += k;  // records no access
    std::sort(out.begin(), out.end());
    return out;
  };
  run(cache.insert("d", 1));  // spares "a", evicts "b"
  EXPECT_EQ(keys(), "acd");
  run(cache.insert("e", 1));  // "c" is now older than the spared "a"
  EXPECT_EQ(keys(), "ade");
  run(cache.insert("f", 1));  // "a" was left unread
  EXPECT_EQ(keys(), "def");
  EXPECT_EQ(run(cache.stats()).evictions, 3u);
}

TEST_F(PortableCacheTest, AGuardProtectedEntryIsSkippedWithItsFlagKept) {
  PortableCacheSettings<std::shared_ptr<int>> s;
  s.max_capacity = 4;
  s.evict_guard = [](const std::shared_ptr<int>& v) { return v.use_count() < 2; };
  LockCache cache(rt, s);
  auto held = std::make_shared<int>(1);
  run(cache.insert("held", held));
  EXPECT_TRUE(run(cache.get("held")).has_value());
  const auto records = run(cache.order_records());
  ASSERT_EQ(records.size(), 1u);
  const VisitOp visit{VisitOp::kVisit, records[0].first, records[0].second, 0};
  EXPECT_EQ(cache.visit_entry(visit), VisitOutcome::Skip);
  held.reset();
  EXPECT_EQ(cache.visit_entry(visit), VisitOutcome::Spared) << "the read flag survived the guarded visit";
}

TEST_F(PortableCacheTest, ConcurrentMissesRunOneInitialiser) {
  Cache cache(rt, bounded(10));
  runtime::Event release;
  int inits = 0;
  auto slow = [&]() -> runtime::Task<int> {
    ++inits;
    auto l = release.listen();
    co_await l.wait();
    co_return 42;
  };
  std::optional<int> a, b;
  auto call = [&](std::optional<int>& out) -> runtime::Task<void> { out = co_await cache.get_or_init("k", slow); };
  rt.spawn_detached(call(a));
  rt.spawn_detached(call(b));
  rt.run_until_idle();
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(run(cache.init_lock_count()), 1u);
  release.notify_all();
  rt.run_until_idle();
  EXPECT_EQ(a, 42);
  EXPECT_EQ(b, 42);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(run(cache.init_lock_count()), 0u);  // nobody fills the key any more
}

TEST_F(PortableCacheTest, AHitNeverCreatesTheInitLockTable) {
  Cache cache(rt, bounded(10));
  run(cache.insert("k", 1));
  EXPECT_EQ(run(cache.get_or_init("k", []() -> runtime::Task<int> { co_return 2; })), 1);
  EXPECT_FALSE(cache.has_init_lock_table());
}

TEST_F(PortableCacheTest, AnAbandonedInitialiserLetsTheNextWaiterRunItsOwn) {
  Cache cache(rt, bounded(10));
  runtime::Event never;
  auto stuck = [&]() -> runtime::Task<int> {
    auto l = never.listen();
    co_await l.wait();
    co_return 1;
  };
  auto quick = []() -> runtime::Task<int> { co_return 2; };
  std::optional<int> second;
  // Named, so that the captures outlive the tasks.
  auto run_stuck = [&]() -> runtime::Task<void> { (void)co_await cache.get_or_init("k", stuck); };
  auto run_quick = [&]() -> runtime::Task<void> { second = co_await cache.get_or_init("k", quick); };
  auto first = rt.spawn(run_stuck());
  rt.spawn_detached(run_quick());
  rt.run_until_idle();
  EXPECT_EQ(second, std::nullopt);
  first.abort();
  rt.run_until_idle();
  EXPECT_EQ(second, 2);
  EXPECT_EQ(run(cache.get("k")), 2);
  run(cache.run_maintenance());
  EXPECT_EQ(run(cache.init_lock_count()), 0u);
}

TEST(PortableCacheDeathTest, AGuardWithATimeLimitStops) {
  runtime::TestRuntime rt;
  PortableCacheSettings<int> s;
  s.time_to_idle = 1s;
  s.evict_guard = [](const int&) { return true; };
  EXPECT_DEATH(Cache(rt, s), "must not expire by time");
}

}  // namespace
}  // namespace zadazi::store
