// The runners and the blocking harness on real files: which pool and gate each read takes, the order of
// writes, failures of jobs, pools and barriers, and what a caller that gives up leaves behind.
#include <sqlite3.h>
#include <zadazi/runtime/asio_runtime.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "internal/runners.h"
#include "store_fixture.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using namespace sqlite_storage_internal;  // NOLINT
using store::StoreError;

struct ConnFacts {
  bool in_transaction = false;
  bool read_only = false;
};

ConnJob<ConnFacts> facts_job() {
  return [](sql::Connection& conn) -> Outcome<ConnFacts> {
    return ConnFacts{conn.in_transaction(), query_int(conn, "PRAGMA query_only") == 1};
  };
}

ConnJob<Unit> insert_session_job(std::string address) {
  return [address = std::move(address)](sql::Connection& conn) -> Outcome<Unit> {
    auto stmt = conn.cached("INSERT INTO sessions (address, record, device_id) VALUES (?, x'01', 1)");
    if (!stmt) return std::unexpected(database_error(stmt.error()));
    if (auto r = (*stmt)->bind_text(address).execute(); !r) return std::unexpected(database_error(r.error()));
    return Unit{};
  };
}

std::int64_t count_sessions(const std::string& path) {
  auto conn = raw_connection(path);
  return query_int(conn, "SELECT count(*) FROM sessions");
}

class RunnersTest : public StoreTest {};

TEST_F(RunnersTest, ReadsTakeThePoolAndGateTheirRouteNames) {
  struct Case {
    const char* name;
    std::uint32_t pool_size;
    std::uint32_t read_pool_size;
    bool shared_cache_uri;  // makes the store see no confirmed WAL
    bool in_transaction;
    bool read_only;
    bool needs_write_gate;
  };
  const std::vector<Case> cases = {
      {"A: read pool", 1, 1, false, true, true, false},
      {"B: WAL, main pool of two", 2, 0, false, true, false, true},
      {"C: no WAL, main pool of two", 2, 1, true, false, false, true},
      {"D: main pool of one", 1, 0, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteStoreConfig config = test_config();
    config.pool_size = c.pool_size;
    config.read_pool_size = c.read_pool_size;
    const std::string file = dir_.file(std::string("route-") + c.name[0] + ".db");
    auto store = open(std::move(config), c.shared_cache_uri ? "file:" + file + "?cache=shared" : file);
    ASSERT_NE(store, nullptr);
    const auto& s = store->shared();
    // Every permit of the write gate held elsewhere: only reads that need none can finish.
    std::vector<zadazi::runtime::SemaphorePermit> held;
    while (auto p = s->write_gate->try_acquire()) held.push_back(std::move(*p));
    auto read = start(*rt_, run_read<ConnFacts>(s, facts_job()));
    EXPECT_EQ(read.done(), !c.needs_write_gate);
    held.clear();
    rt_->run_until_idle();
    ASSERT_TRUE(read.done());
    ASSERT_TRUE(read.value().has_value());
    EXPECT_EQ(read.value()->in_transaction, c.in_transaction);
    EXPECT_EQ(read.value()->read_only, c.read_only);
    if (s->read_gate) {
      EXPECT_EQ(s->read_gate->available(), s->read_gate->total());
    }
    EXPECT_EQ(s->write_gate->available(), s->write_gate->total());
  }
}

TEST_F(RunnersTest, WritesRunOneAtATimeInTheOrderTheyQueued) {
  auto store = open();
  const auto& s = store->shared();
  auto holder = s->write_gate->try_acquire();
  auto order = std::make_shared<std::vector<int>>();
  std::vector<Started<Outcome<Unit>>> writes;
  for (int i = 0; i < 10; ++i) {
    ConnJob<Unit> job = [order, i](sql::Connection&) -> Outcome<Unit> {
      order->push_back(i);
      return Unit{};
    };
    writes.push_back(start(*rt_, run_write<Unit>(s, std::move(job))));
    EXPECT_EQ(s->write_gate->queued(), static_cast<std::size_t>(i + 1));
  }
  holder.reset();
  rt_->run_until_idle();
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (auto& w : writes) EXPECT_TRUE(w.done() && w.value().has_value());
}

// A barrier that holds every write's permit until the virtual clock passes a second.
class SlowBarrier final : public CommitBarrier {
 public:
  explicit SlowBarrier(std::shared_ptr<zadazi::runtime::TestRuntime> rt) : rt_(std::move(rt)) {}
  zadazi::runtime::Task<std::expected<void, StoreError>> wait() override {
    co_await rt_->sleep(std::chrono::seconds(1));
    co_return std::expected<void, StoreError>();
  }

 private:
  std::shared_ptr<zadazi::runtime::TestRuntime> rt_;
};

TEST_F(RunnersTest, OnAPoolOfFourWritersGoOneAtATimeWhileReadsGoOn) {
  SqliteStoreConfig config = test_config();
  config.pool_size = 4;
  config.read_pool_size = 0;
  config.commit_barrier = std::make_shared<SlowBarrier>(rt_);
  auto opening = start(*rt_, SqliteStore::open(rt_, path(), std::move(config)));
  rt_->advance(std::chrono::seconds(1));  // the barrier of the opening
  ASSERT_TRUE(opening.done() && opening.value().has_value());
  auto store = *opening.value();
  const auto& s = store->shared();
  auto ran = std::make_shared<std::vector<std::string>>();
  auto labelled = [&](std::string name) {
    auto factory = [ran, name] {
      return AttemptJob<Unit>([ran, name](sql::Connection&) -> std::expected<Unit, Failure> {
        ran->push_back(name);
        return Unit{};
      });
    };
    return start(*rt_, write_labeled<Unit>(s, "session_write", factory));
  };
  auto single = [&](std::string name) {
    ConnJob<Unit> job = [ran, name](sql::Connection&) -> Outcome<Unit> {
      ran->push_back(name);
      return Unit{};
    };
    return start(*rt_, run_write<Unit>(s, std::move(job)));
  };
  auto first = labelled("first");
  auto second = single("second");
  auto third = labelled("third");
  EXPECT_EQ(*ran, std::vector<std::string>{"first"}) << "the first write holds the writer's permit in its barrier";
  auto read = start(*rt_, run_read<ConnFacts>(s, facts_job()));
  EXPECT_TRUE(read.done()) << "reads still have connections and permits of their own";
  for (int i = 0; i < 3; ++i) rt_->advance(std::chrono::seconds(1));
  EXPECT_EQ(*ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(first.done() && first.value().has_value());
  EXPECT_TRUE(second.done() && second.value().has_value());
  EXPECT_TRUE(third.done() && third.value().has_value());
  EXPECT_EQ(s->write_gate->available(), 4u);
}

TEST_F(RunnersTest, LabelledReadsTakeTheWriteGateAndTheMainPool) {
  auto store = open();
  const auto& s = store->shared();
  auto read_holder = s->read_gate->try_acquire();
  auto write_holder = s->write_gate->try_acquire();
  auto factory = [] {
    return AttemptJob<bool>([](sql::Connection& conn) -> std::expected<bool, Failure> {
      return query_int(conn, "PRAGMA query_only") == 1;
    });
  };
  auto read = start(*rt_, read_labeled<bool>(s, "get_sent_message", factory));
  EXPECT_FALSE(read.done());
  write_holder.reset();
  rt_->run_until_idle();
  ASSERT_TRUE(read.done());
  EXPECT_EQ(read.value(), Outcome<bool>(false)) << "served by the writer pool";
}

TEST_F(RunnersTest, AJobThatThrowsIsADatabaseErrorAndTheNextWriteGoesOnAtOnce) {
  auto store = open();
  const auto& s = store->shared();
  ConnJob<Unit> throwing = [](sql::Connection& conn) -> Outcome<Unit> {
    EXPECT_TRUE(conn.begin().has_value());
    EXPECT_TRUE(conn.execute_batch("INSERT INTO sessions (address, record, device_id) VALUES ('lost', x'01', 1)")
                    .has_value());
    throw std::runtime_error("job failed");
  };
  auto failed = run(run_write<Unit>(s, std::move(throwing)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(store::error_chain(failed.error()),
            "database operation error: blocking task failed to complete (closure panic or runtime shutdown)");
  EXPECT_EQ(s->write_gate->available(), 1u);
  EXPECT_EQ(count_sessions(path()), 0) << "the open transaction went with the closed connection";
  auto next = run(run_write<Unit>(s, insert_session_job("kept")));
  EXPECT_TRUE(next.has_value());
  EXPECT_EQ(count_sessions(path()), 1);
}

TEST_F(RunnersTest, ANoConnectionTimeOutFailsWithoutCallingTheJob) {
  SqliteStoreConfig config = test_config();
  config.connection_timeout = std::chrono::milliseconds(200);
  auto store = open(std::move(config));
  const auto& s = store->shared();
  auto taken = s->pool->get();
  ASSERT_TRUE(taken.has_value());
  auto calls = std::make_shared<int>(0);
  ConnJob<Unit> job = [calls](sql::Connection&) -> Outcome<Unit> {
    ++*calls;
    return Unit{};
  };
  auto failed = run(run_write<Unit>(s, std::move(job)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(store::error_chain(failed.error()), "database connection error: timed out waiting for connection");
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(s->write_gate->available(), 1u);
}

TEST_F(RunnersTest, AFailedReadInATransactionRollsBackAndReturnsTheJobsOwnError) {
  auto store = open();
  const auto& s = store->shared();
  ConnJob<Unit> failing = [](sql::Connection& conn) -> Outcome<Unit> {
    EXPECT_TRUE(conn.in_transaction());
    return std::unexpected(StoreError::validation("bad row"));
  };
  auto failed = run(run_read<Unit>(s, std::move(failing)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), StoreError::validation("bad row"));
  auto conn = s->read_pool->try_get();
  ASSERT_TRUE(conn.has_value()) << "the connection went back to the idle set";
  EXPECT_FALSE((*conn)->in_transaction());
  EXPECT_EQ(s->read_gate->available(), 1u);
}

// Refuses the next COMMIT on the connection it is installed on.
int refuse_one_commit(void* left, int action, const char* a, const char*, const char*, const char*) {
  auto* count = static_cast<int*>(left);
  if (action == SQLITE_TRANSACTION && a != nullptr && std::string_view(a) == "COMMIT" && *count > 0) {
    --*count;
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

TEST_F(RunnersTest, AFailedCommitOfAReadDiscardsTheValue) {
  auto store = open();
  const auto& s = store->shared();
  static int refusals = 0;
  refusals = 1;
  ConnJob<int> job = [](sql::Connection& conn) -> Outcome<int> {
    sqlite3_set_authorizer(conn.handle(), &refuse_one_commit, &refusals);
    return 42;
  };
  auto failed = run(run_read<int>(s, std::move(job)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(failed.error().source()->message(), "not authorized");
  EXPECT_EQ(s->read_gate->available(), 1u);
  auto next = run(run_read<ConnFacts>(s, facts_job()));
  EXPECT_TRUE(next.has_value()) << "the connection is idle and usable again";
}

class FlakyBarrier final : public CommitBarrier {
 public:
  zadazi::runtime::Task<std::expected<void, StoreError>> wait() override {
    ++waits;
    if (fail) co_return std::unexpected(StoreError::validation("fsync of the archive failed"));
    co_return std::expected<void, StoreError>();
  }
  int waits = 0;
  bool fail = false;
};

TEST_F(RunnersTest, ABarrierFailureAfterACommittedWriteReportsButKeepsTheRows) {
  auto barrier = std::make_shared<FlakyBarrier>();
  SqliteStoreConfig config = test_config();
  config.commit_barrier = barrier;
  auto store = open(std::move(config));
  const auto& s = store->shared();
  EXPECT_EQ(barrier->waits, 1);
  ASSERT_TRUE(run(run_read<ConnFacts>(s, facts_job())).has_value());
  EXPECT_EQ(barrier->waits, 1) << "reads never await the barrier";
  ASSERT_TRUE(run(run_write<Unit>(s, insert_session_job("a"))).has_value());
  EXPECT_EQ(barrier->waits, 2);

  barrier->fail = true;
  auto failed = run(run_write<Unit>(s, insert_session_job("b")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Database);
  const auto* barrier_error = dynamic_cast<const CommitBarrierError*>(failed.error().source());
  ASSERT_NE(barrier_error, nullptr);
  EXPECT_EQ(barrier_error->message(), "post-commit durability barrier failed");
  EXPECT_EQ(barrier_error->source()->message(), "data validation failed: fsync of the archive failed");
  EXPECT_EQ(barrier_error->debug(), "CommitBarrierError(Validation(\"fsync of the archive failed\"))");
  EXPECT_EQ(count_sessions(path()), 2) << "the write stays committed";
  EXPECT_EQ(s->write_gate->available(), 1u);
}

TEST(RunnersThreadedTest, AWriteWhoseCallerGaveUpStillCommitsAndHoldsTheGateUntilItEnds) {
  TempDir dir;
  auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2}).value();
  auto opened = rt->block_on(SqliteStore::open(rt, dir.file("session.db"), test_config()));
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  const auto s = (**opened)->shared();

  std::promise<void> go;
  auto go_future = go.get_future().share();
  std::atomic<bool> first_started{false}, second_started{false};
  ConnJob<Unit> first = [&, go_future](sql::Connection& conn) -> Outcome<Unit> {
    first_started = true;
    go_future.wait();
    return insert_session_job("first")(conn);
  };
  auto handle = rt->spawn([](std::shared_ptr<const StoreShared> s, ConnJob<Unit> job) -> Task<void> {
    (void)co_await run_write<Unit>(std::move(s), std::move(job));
  }(s, std::move(first)));
  while (!first_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  handle.abort();

  std::promise<void> second_done;
  ConnJob<Unit> second = [&](sql::Connection& conn) -> Outcome<Unit> {
    second_started = true;
    return insert_session_job("second")(conn);
  };
  rt->spawn_detached([](std::shared_ptr<const StoreShared> s, ConnJob<Unit> job, std::promise<void>& done) -> Task<void> {
    (void)co_await run_write<Unit>(std::move(s), std::move(job));
    done.set_value();
  }(s, std::move(second), second_done));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_started) << "the first job still holds the write gate";
  go.set_value();
  second_done.get_future().wait();
  EXPECT_TRUE(second_started);
  EXPECT_EQ(count_sessions(dir.file("session.db")), 2) << "the abandoned write was applied";
  handle = zadazi::runtime::TaskHandle();
  opened.reset();
  rt->shutdown();
}

}  // namespace
}  // namespace orvalis::sqlite_storage
