// The connection pool over real keyed connections: its kept minimum, the return rule, time-outs, retried
// opens and upkeep.
#include <platform/log/testing.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "internal/pool.h"
#include "store_fixture.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using namespace sqlite_storage_internal;  // NOLINT
using std::chrono::milliseconds;

struct Factory {
  std::string path;
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> failures_left = std::make_shared<std::atomic<int>>(0);

  ConnectionFactory make() const {
    return [path = path, opened = opened, failures = failures_left]() -> std::expected<sql::Connection, std::string> {
      if (failures->load() > 0) {
        --*failures;
        return std::unexpected("boom");
      }
      auto conn = sql::Connection::open(path, {.create = true, .key = sql::RawKey(kTestKey)});
      if (!conn) return std::unexpected(conn.error().message());
      ++*opened;
      return std::move(*conn);
    };
  }
};

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> build(PoolOptions options) {
    auto pool = Pool::build(options, factory_.make(), scheduler_);
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().message);
    return pool ? *pool : nullptr;
  }
  // Waits (briefly, on real time) until the scheduler has reopened what the pool keeps.
  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return condition();
  }

  TempDir dir_;
  Factory factory_{dir_.file("pool.db")};
  std::shared_ptr<PoolScheduler> scheduler_ = PoolScheduler::start(1, "pool-test-");
};

TEST_F(PoolTest, BuildingOpensTheKeptMinimum) {
  auto pool = build({.max_size = 3, .min_idle = 3});
  EXPECT_EQ(pool->open_connections(), 3u);
  EXPECT_EQ(pool->idle_connections(), 3u);
  EXPECT_EQ(factory_.opened->load(), 3);
  auto lazy = build({.max_size = 2, .min_idle = 0});
  EXPECT_EQ(lazy->open_connections(), 0u);
  EXPECT_FALSE(lazy->try_get().has_value()) << "a non-waiting checkout never opens a connection";
  EXPECT_TRUE(lazy->get().has_value());
  EXPECT_EQ(lazy->open_connections(), 1u);
}

int refuse_rollback(void*, int action, const char* a, const char*, const char*, const char*) {
  return action == SQLITE_TRANSACTION && a != nullptr && std::string_view(a) == "ROLLBACK" ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(PoolTest, ConnectionsThatComeBackUnsoundAreClosedAndReplaced) {
  struct Case {
    const char* name;
    std::function<void(PooledConnection&)> spoil;
  };
  const std::vector<Case> cases = {
      {"inside a transaction", [](PooledConnection& c) { ASSERT_TRUE(c->begin().has_value()); }},
      {"inside a transaction SQLite opened",
       [](PooledConnection& c) { ASSERT_TRUE(c->execute_batch("BEGIN").has_value()); }},
      {"broken",
       [](PooledConnection& c) {
         sqlite3_set_authorizer(c->handle(), &refuse_rollback, nullptr);
         ASSERT_TRUE(c->begin().has_value());
         ASSERT_FALSE(c->rollback().has_value());
         ASSERT_TRUE(c->broken());
       }},
      {"unwinding", [](PooledConnection&) { throw std::runtime_error("job failed"); }},
  };
  auto pool = build({.max_size = 1, .min_idle = 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int opened = factory_.opened->load();
    try {
      auto conn = pool->get();
      ASSERT_TRUE(conn.has_value());
      c.spoil(*conn);
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(eventually([&] { return factory_.opened->load() == opened + 1 && pool->idle_connections() == 1; }));
    auto next = pool->get();
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE((*next)->in_transaction());
    EXPECT_FALSE((*next)->broken());
  }
  auto healthy = pool->get();
  ASSERT_TRUE(healthy.has_value());
}

TEST_F(PoolTest, AHealthyConnectionGoesBackToTheIdleSetAndWakesAWaiter) {
  auto pool = build({.max_size = 1, .min_idle = 1, .connection_timeout = std::chrono::seconds(5)});
  auto held = pool->get();
  ASSERT_TRUE(held.has_value());
  std::optional<std::expected<PooledConnection, PoolError>> waited;
  std::thread waiter([&] { waited.emplace(pool->get()); });
  std::this_thread::sleep_for(milliseconds(30));
  { auto give_back = std::move(*held); }
  waiter.join();
  ASSERT_TRUE(waited->has_value());
  EXPECT_EQ(factory_.opened->load(), 1) << "the same connection was handed on";
}

TEST_F(PoolTest, NoFreeConnectionTimesOutWithThePoolsText) {
  auto pool = build({.max_size = 1, .min_idle = 1, .connection_timeout = milliseconds(100)});
  auto held = pool->get();
  auto timed_out = pool->get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "timed out waiting for connection");
}

TEST_F(PoolTest, FailedOpensAreLoggedAndRetriedWithGrowingPauses) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Error);
  *factory_.failures_left = 2;
  const auto began = Clock::now();
  auto pool = build({.max_size = 1, .min_idle = 1, .connection_timeout = std::chrono::seconds(10)});
  ASSERT_NE(pool, nullptr);
  EXPECT_GE(Clock::now() - began, milliseconds(400 + 800)) << "paused 400 ms, then 800 ms";
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "failed to open a pooled connection: boom");
  EXPECT_EQ(records[0].level, platform::log::Level::Error);

  *factory_.failures_left = 1000;
  auto failed = Pool::build({.max_size = 1, .min_idle = 1, .connection_timeout = milliseconds(300)}, factory_.make(),
                            scheduler_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "timed out waiting for connection: boom");
}

TEST_F(PoolTest, UpkeepClosesIdleConnectionsPastTheirTimeAndRefillsTheKeptMinimum) {
  auto pool = build({.max_size = 2, .min_idle = 2});
  const auto now = Clock::now();
  pool->upkeep_at(now + std::chrono::seconds(599));
  EXPECT_EQ(factory_.opened->load(), 2);
  pool->upkeep_at(now + std::chrono::seconds(601));
  EXPECT_EQ(factory_.opened->load(), 4) << "both reaped and reopened";
  EXPECT_EQ(pool->idle_connections(), 2u);

  auto lazy = build({.max_size = 1, .min_idle = 0});
  { auto used = lazy->get(); }
  const int opened = factory_.opened->load();
  lazy->upkeep_at(Clock::now() + std::chrono::seconds(1801));
  EXPECT_EQ(lazy->open_connections(), 0u) << "a pool without a kept minimum opens nothing back";
  EXPECT_EQ(factory_.opened->load(), opened);
}

}  // namespace
}  // namespace orvalis::sqlite_storage
