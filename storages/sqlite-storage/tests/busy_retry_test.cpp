// The busy retry against real lock contention: a second connection holds the write lock while the
// store's labelled operations retry on the virtual clock.
#include <platform/log/testing.h>
#include <sqlite3.h>

#include "internal/runners.h"
#include "store_fixture.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using namespace sqlite_storage_internal;  // NOLINT
using std::chrono::milliseconds;
using store::StoreError;

// Labelled jobs that insert one session row; every call of the factory is counted.
struct SessionWrites {
  std::shared_ptr<int> attempts = std::make_shared<int>(0);
  std::string address = "a@s.whatsapp.net.0";

  auto factory() const {
    return [attempts = attempts, address = address] {
      ++*attempts;
      return AttemptJob<Unit>([address](sql::Connection& conn) -> std::expected<Unit, Failure> {
        auto stmt = conn.cached("INSERT INTO sessions (address, record, device_id) VALUES (?, x'01', 1)");
        if (!stmt) return std::unexpected(Failure(stmt.error()));
        if (auto r = (*stmt)->bind_text(address).execute(); !r) return std::unexpected(Failure(r.error()));
        return Unit{};
      });
    };
  }
};

class BusyRetryTest : public StoreTest {
 protected:
  void SetUp() override {
    SqliteStoreConfig config = test_config();
    config.busy_timeout = {0, 0};  // SQLite answers busy at once; the pauses are the retry's alone
    config.connection_timeout = milliseconds(300);
    config.busy_retry.budget = milliseconds(310);  // the five pauses 10 to 160 ms
    barrier_ = std::make_shared<CountingBarrier>();
    config.commit_barrier = barrier_;
    store_ = open(std::move(config));
    ASSERT_NE(store_, nullptr);
    locker_.emplace(raw_connection(path()));
  }
  void lock() { ASSERT_TRUE(locker_->execute_batch("BEGIN IMMEDIATE").has_value()); }
  void unlock() { ASSERT_TRUE(locker_->execute_batch("COMMIT").has_value()); }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : logger_.take()) {
      if (r.level == platform::log::Level::Warn && r.target == "orvalis_sqlite_storage::sqlite_store") {
        out.push_back(r.message);
      }
    }
    return out;
  }
  const std::shared_ptr<const StoreShared>& shared() const { return store_->shared(); }
  std::int64_t count_of_sessions() { return query_int(*locker_, "SELECT count(*) FROM sessions"); }

  class CountingBarrier final : public CommitBarrier {
   public:
    zadazi::runtime::Task<std::expected<void, StoreError>> wait() override {
      ++waits;
      co_return std::expected<void, StoreError>();
    }
    int waits = 0;
  };

  platform::log::testing::CapturingLogger logger_;
  platform::log::testing::ScopedLogger log_scope_{&logger_, platform::log::Level::Warn};
  std::shared_ptr<CountingBarrier> barrier_;
  std::shared_ptr<SqliteStore> store_;
  std::optional<sql::Connection> locker_;
};

TEST_F(BusyRetryTest, OneBusyAttemptIsRetriedAfterTenMillisecondsWithoutAWarning) {
  SessionWrites writes;
  lock();
  auto op = start(*rt_, write_labeled<Unit>(shared(), "session_write", writes.factory()));
  EXPECT_EQ(*writes.attempts, 1);
  EXPECT_FALSE(op.done());
  unlock();
  rt_->advance(milliseconds(9));
  EXPECT_FALSE(op.done());
  rt_->advance(milliseconds(1));
  ASSERT_TRUE(op.done());
  EXPECT_TRUE(op.value().has_value());
  EXPECT_EQ(*writes.attempts, 2);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(BusyRetryTest, ThreeBusyAttemptsPauseTenTwentyFortyAndWarnTwice) {
  SessionWrites writes;
  lock();
  auto op = start(*rt_, write_labeled<Unit>(shared(), "session_write", writes.factory()));
  rt_->advance(milliseconds(10));
  EXPECT_EQ(*writes.attempts, 2);
  rt_->advance(milliseconds(19));
  EXPECT_EQ(*writes.attempts, 2);
  rt_->advance(milliseconds(1));
  EXPECT_EQ(*writes.attempts, 3);
  unlock();
  rt_->advance(milliseconds(40));
  ASSERT_TRUE(op.done());
  EXPECT_TRUE(op.value().has_value());
  EXPECT_EQ(*writes.attempts, 4);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "session_write busy/locked, retry 2/6 in 20ms: database is locked",
                            "session_write busy/locked, retry 3/6 in 40ms: database is locked",
                        }));
}

TEST_F(BusyRetryTest, TheSixthBusyAttemptExhaustsTheRetries) {
  SessionWrites writes;
  lock();
  const auto began = rt_->now();
  auto op = start(*rt_, write_labeled<Unit>(shared(), "session_write", writes.factory()));
  while (!op.done() && rt_->advance_to_next_timer()) {
  }
  ASSERT_TRUE(op.done());
  EXPECT_EQ(rt_->now() - began, milliseconds(310));
  ASSERT_FALSE(op.value().has_value());
  const StoreError& e = op.value().error();
  EXPECT_EQ(e.kind(), StoreError::Kind::RetriesExhausted);
  EXPECT_EQ(e.text(), "session_write");
  EXPECT_EQ(e.attempts(), 6u);
  EXPECT_EQ(e.message(), "database operation 'session_write' exhausted retries after 6 attempts");
  EXPECT_EQ(e.source()->message(), "database is locked");
  EXPECT_EQ(*writes.attempts, 6);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "session_write busy/locked, retry 2/6 in 20ms: database is locked",
                            "session_write busy/locked, retry 3/6 in 40ms: database is locked",
                            "session_write busy/locked, retry 4/6 in 80ms: database is locked",
                            "session_write busy/locked, retry 5/6 in 160ms: database is locked",
                        }));
  EXPECT_EQ(shared()->write_gate->available(), 1u);
}

TEST(BusyPausesTest, PausesDoubleToTheirCapWhileTheyFitTheBudget) {
  struct Case {
    BusyRetry retry;
    std::size_t count;
    milliseconds last;
    milliseconds total;
  };
  const std::vector<Case> cases = {
      {{milliseconds(310), milliseconds(10), milliseconds(160)}, 5, milliseconds(160), milliseconds(310)},
      {{milliseconds(309), milliseconds(10), milliseconds(160)}, 4, milliseconds(80), milliseconds(150)},
      {BusyRetry{}, 34, milliseconds(160), milliseconds(4950)},
      {{milliseconds(1000), milliseconds(100), milliseconds(50)}, 10, milliseconds(100), milliseconds(1000)},
      {{milliseconds(0), milliseconds(10), milliseconds(160)}, 0, milliseconds(0), milliseconds(0)},
      {{milliseconds(500), milliseconds(0), milliseconds(160)}, 0, milliseconds(0), milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry.budget.count());
    const auto pauses = busy_pauses(c.retry);
    ASSERT_EQ(pauses.size(), c.count);
    milliseconds total{0};
    for (auto p : pauses) total += p;
    EXPECT_EQ(total, c.total);
    if (!pauses.empty()) {
      EXPECT_EQ(pauses.back(), c.last);
    }
  }
}

TEST_F(BusyRetryTest, TheDefaultBudgetWaitsOutALockHeldForFourSeconds) {
  SqliteStoreConfig config = test_config();
  config.busy_timeout = {0, 0};
  auto store = open(std::move(config));
  ASSERT_NE(store, nullptr);
  SessionWrites writes;
  lock();
  auto op = start(*rt_, write_labeled<Unit>(store->shared(), "session_write", writes.factory()));
  rt_->advance(std::chrono::seconds(4));
  EXPECT_FALSE(op.done()) << "still retrying";
  unlock();
  while (!op.done() && rt_->advance_to_next_timer()) {
  }
  ASSERT_TRUE(op.done());
  EXPECT_TRUE(op.value().has_value()) << store::error_chain(op.value().error());
  EXPECT_EQ(count_of_sessions(), 1);
}

// Answers each attempt with the next failure of a script, then success.
auto scripted(std::shared_ptr<std::vector<Failure>> script, std::shared_ptr<int> attempts) {
  return [script, attempts] {
    ++*attempts;
    return AttemptJob<Unit>([script](sql::Connection&) -> std::expected<Unit, Failure> {
      if (script->empty()) return Unit{};
      Failure next = script->front();
      script->erase(script->begin());
      return std::unexpected(std::move(next));
    });
  };
}

TEST_F(BusyRetryTest, OnlyUnclassifiedErrorsThatSayLockedOrBusyAreRetried) {
  struct Case {
    const char* name;
    Failure failure;
    bool retried;
    StoreError::Kind kind;  // when not retried
  };
  const std::vector<Case> cases = {
      {"busy", sql::Error::engine(SQLITE_BUSY, "database is locked"), true, StoreError::Kind::Database},
      {"table locked", sql::Error::engine(SQLITE_LOCKED, "database table is locked"), true, StoreError::Kind::Database},
      {"capitalised", sql::Error::engine(SQLITE_ERROR, "Busy Locked"), false, StoreError::Kind::Database},
      {"constraint naming a locked table",
       sql::Error::engine(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: locked.busy"), false,
       StoreError::Kind::Database},
      {"layer's own error", sql::Error::conversion("busy column is locked"), false, StoreError::Kind::Database},
      {"data check", StoreError::validation("pending inbound payload is not a BLOB"), false,
       StoreError::Kind::Validation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attempts = std::make_shared<int>(0);
    auto script = std::make_shared<std::vector<Failure>>(std::vector<Failure>{c.failure});
    auto op = start(*rt_, write_labeled<Unit>(shared(), "put_sessions_batch", scripted(script, attempts)));
    if (c.retried) {
      EXPECT_FALSE(op.done());
      rt_->advance(milliseconds(10));
      ASSERT_TRUE(op.done());
      EXPECT_TRUE(op.value().has_value());
      EXPECT_EQ(*attempts, 2);
    } else {
      ASSERT_TRUE(op.done()) << "no pause";
      ASSERT_FALSE(op.value().has_value());
      EXPECT_EQ(op.value().error().kind(), c.kind);
      EXPECT_EQ(*attempts, 1);
      EXPECT_EQ(rt_->armed_timers(), 0u);
    }
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(BusyRetryTest, ARealTableLockIsRetriedAndAUniqueViolationIsNot) {
  auto attempts = std::make_shared<int>(0);
  auto factory = [attempts] {
    const int attempt = ++*attempts;
    return AttemptJob<Unit>([attempt](sql::Connection& conn) -> std::expected<Unit, Failure> {
      if (attempt > 1) return Unit{};
      // Dropping a table that a statement of the same connection is still reading: "database table is locked".
      if (auto r = conn.execute_batch("CREATE TEMP TABLE scratch (x); INSERT INTO scratch VALUES (1)"); !r) {
        return std::unexpected(Failure(r.error()));
      }
      auto reading = conn.prepare("SELECT x FROM scratch");
      EXPECT_TRUE(reading->step().value());
      auto dropped = conn.execute_batch("DROP TABLE scratch");
      EXPECT_FALSE(dropped.has_value());
      reading->reset();
      (void)conn.execute_batch("DROP TABLE scratch");
      return std::unexpected(Failure(dropped.error()));
    });
  };
  auto op = start(*rt_, write_labeled<Unit>(shared(), "clear_mutation_macs", factory));
  rt_->advance(milliseconds(10));
  ASSERT_TRUE(op.done());
  EXPECT_TRUE(op.value().has_value());
  EXPECT_EQ(*attempts, 2);

  SessionWrites writes;
  ASSERT_TRUE(run(write_labeled<Unit>(shared(), "session_write", writes.factory())).has_value());
  auto duplicate = start(*rt_, write_labeled<Unit>(shared(), "session_write", writes.factory()));
  ASSERT_TRUE(duplicate.done());
  ASSERT_FALSE(duplicate.value().has_value());
  EXPECT_EQ(duplicate.value().error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(dynamic_cast<const SqlCause*>(duplicate.value().error().source())->error().classify(),
            sql::ErrorClass::UniqueViolation);
}

TEST_F(BusyRetryTest, NoPooledConnectionIsAConnectionErrorWithoutRetry) {
  auto taken = shared()->pool->get();
  ASSERT_TRUE(taken.has_value());
  SessionWrites writes;
  auto op = start(*rt_, write_labeled<Unit>(shared(), "session_write", writes.factory()));
  ASSERT_TRUE(op.done());
  ASSERT_FALSE(op.value().has_value());
  EXPECT_EQ(op.value().error().kind(), StoreError::Kind::Connection);
  EXPECT_EQ(*writes.attempts, 1);
  EXPECT_EQ(rt_->armed_timers(), 0u);
}

TEST_F(BusyRetryTest, LabelledReadsRetryButOnlyWritesAwaitTheBarrier) {
  const int waits_at_open = barrier_->waits;
  auto attempts = std::make_shared<int>(0);
  auto script = std::make_shared<std::vector<Failure>>(
      std::vector<Failure>{sql::Error::engine(SQLITE_BUSY, "database is locked")});
  auto read = start(*rt_, read_labeled<Unit>(shared(), "read_pending_inbound_bounded", scripted(script, attempts)));
  rt_->advance(milliseconds(10));
  ASSERT_TRUE(read.done());
  EXPECT_TRUE(read.value().has_value());
  EXPECT_EQ(*attempts, 2);
  EXPECT_EQ(barrier_->waits, waits_at_open);
  SessionWrites writes;
  ASSERT_TRUE(run(write_labeled<Unit>(shared(), "session_write", writes.factory())).has_value());
  EXPECT_EQ(barrier_->waits, waits_at_open + 1);
}

TEST_F(BusyRetryTest, APausedRetryQueuesAgainBehindWritesThatTookTheGate) {
  SessionWrites writes;
  lock();
  auto op = start(*rt_, write_labeled<Unit>(shared(), "session_write", writes.factory()));
  EXPECT_EQ(shared()->write_gate->available(), 1u) << "no permit is held while the retry sleeps";
  auto other = shared()->write_gate->try_acquire();
  ASSERT_TRUE(other.has_value());
  unlock();
  rt_->advance(milliseconds(10));
  EXPECT_EQ(*writes.attempts, 1) << "the next attempt waits for the gate";
  other.reset();
  rt_->run_until_idle();
  ASSERT_TRUE(op.done());
  EXPECT_TRUE(op.value().has_value());
  EXPECT_EQ(*writes.attempts, 2);
}

TEST_F(BusyRetryTest, ACallDroppedDuringAPauseMakesNoFurtherAttempt) {
  SessionWrites writes;
  lock();
  {
    auto op = start(*rt_, write_labeled<Unit>(shared(), "session_write", writes.factory()));
    EXPECT_EQ(*writes.attempts, 1);
  }
  rt_->run_until_idle();
  unlock();
  rt_->advance(milliseconds(1000));
  EXPECT_EQ(*writes.attempts, 1);
  EXPECT_EQ(shared()->write_gate->available(), 1u);
  EXPECT_EQ(count_of_sessions(), 0);
}

}  // namespace
}  // namespace orvalis::sqlite_storage
