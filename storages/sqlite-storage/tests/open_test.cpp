// Opening a store: the keyed file and its permissions, the pools and their per-connection set-up, the WAL
// decision and the configuration's edge values.
#include <platform/log/testing.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <vector>

#include "internal/connection_setup.h"
#include "internal/paths.h"
#include "store_fixture.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using sqlite_storage_internal::PooledConnection;
using store::StoreError;

class OpenTest : public StoreTest {};

TEST_F(OpenTest, NewFileIsKeyedWalAndPrivate) {
  const std::string database = dir_.file("accounts/a1/session.db");
  auto store = open(test_config(), database);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->device_id(), 1);
  EXPECT_EQ(store->db_path(), database);
  EXPECT_EQ(mode_of(dir_.file("accounts")), 0700u);
  EXPECT_EQ(mode_of(dir_.file("accounts/a1")), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(database + suffix), 0600u) << suffix;
  EXPECT_EQ(file_bytes(database).find("SQLite format 3"), std::string::npos) << "the file is encrypted";
  auto conn = raw_connection(database);
  EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(store->wal_reads());
  EXPECT_TRUE(store->has_read_pool());
}

TEST_F(OpenTest, WrongMissingOrForeignKeyIsAClearErrorAndTheFileStaysAsItWas) {
  ASSERT_NE(open(), nullptr);
  const std::string before = file_bytes(path());
  struct Case {
    const char* name;
    std::optional<std::array<std::uint8_t, 32>> key;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong key", kOtherKey,
       "store configuration is invalid: the database cannot be read with the given key (file is not a database)"},
      {"no key", std::nullopt, "store configuration is invalid: session.db needs its 32-byte key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteStoreConfig config = test_config();
    config.key.reset();
    if (c.key) config.key.emplace(std::span<const std::uint8_t, 32>(*c.key));
    auto opened = try_open(std::move(config));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), StoreError::Kind::InvalidConfig);
    EXPECT_EQ(opened.error().message(), c.message);
    EXPECT_EQ(file_bytes(path()), before);
  }
}

TEST_F(OpenTest, PlainSqliteFileIsRefusedAndNeverRewritten) {
  const std::string plain = dir_.file("plain.db");
  {
    auto conn = sql::Connection::open(plain, sql::Connection::OpenOptions{});
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE sessions (address TEXT, record BLOB)").has_value());
  }
  const std::string before = file_bytes(plain);
  auto opened = try_open(test_config(), plain);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), StoreError::Kind::InvalidConfig);
  EXPECT_EQ(file_bytes(plain), before);
}

std::int64_t pragma(PooledConnection& conn, const std::string& name) { return query_int(*conn, "PRAGMA " + name); }

TEST_F(OpenTest, EveryPooledConnectionIsSetUpAndReadConnectionsCannotWrite) {
  auto store = open();
  auto writer = store->shared()->pool->get();
  auto reader = store->shared()->read_pool->get();
  ASSERT_TRUE(writer.has_value() && reader.has_value());
  for (auto* conn : {&*writer, &*reader}) {
    EXPECT_EQ(pragma(*conn, "foreign_keys"), 1);
    EXPECT_EQ(pragma(*conn, "cache_size"), -512);
    EXPECT_EQ(pragma(*conn, "busy_timeout"), 30000);
    EXPECT_EQ(pragma(*conn, "synchronous"), 1);
    EXPECT_EQ(pragma(*conn, "temp_store"), 2);
    EXPECT_EQ(pragma(*conn, "journal_size_limit"), 33554432);
  }
  EXPECT_EQ(pragma(*writer, "query_only"), 0);
  EXPECT_EQ(pragma(*reader, "query_only"), 1);
  auto write = (*reader)->execute_batch("DELETE FROM sessions");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().classify(), sql::ErrorClass::ReadOnly);
}

TEST(ConnectionOptionsTest, SetUpStatementsFollowTheOptions) {
  struct Case {
    std::optional<std::uint64_t> mmap;
    bool read_only;
    SynchronousMode sync;
    std::vector<std::string> tail;  // statements after the first six
    std::string sync_word;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, SynchronousMode::Normal, {}, "NORMAL"},
      {0, true, SynchronousMode::Off, {"PRAGMA query_only = 1;"}, "OFF"},
      {4096, true, SynchronousMode::Full, {"PRAGMA mmap_size = 4096;", "PRAGMA query_only = 1;"}, "FULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sync_word);
    ConnectionOptions options;
    options.mmap_size = c.mmap;
    options.synchronous = c.sync;
    options.read_only = c.read_only;
    std::vector<std::string> expected = {"PRAGMA busy_timeout = 30000;",
                                         "PRAGMA synchronous = " + c.sync_word + ";",
                                         "PRAGMA cache_size = -512;",
                                         "PRAGMA temp_store = memory;",
                                         "PRAGMA foreign_keys = ON;",
                                         "PRAGMA journal_size_limit = 33554432;"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(sqlite_storage_internal::setup_statements(options), expected);
  }
}

TEST(ConnectionOptionsTest, DebugTextShowsFiveFieldsAndTheModeByName) {
  ConnectionOptions options;
  EXPECT_EQ(debug_string(options),
            "ConnectionOptions { cache_size_kib: 512, mmap_size: None, busy_timeout_ms: 30000, synchronous: Normal, "
            "connection_init: false }");
  options.mmap_size = 8;
  options.synchronous = SynchronousMode::Full;
  options.connection_init = std::make_shared<const ConnectionInit>([](sql::Connection&) {
    return std::expected<void, std::string>();
  });
  options.read_only = true;
  EXPECT_EQ(debug_string(options),
            "ConnectionOptions { cache_size_kib: 512, mmap_size: Some(8), busy_timeout_ms: 30000, synchronous: Full, "
            "connection_init: true }");
}

TEST(ConnectionOptionsTest, BusyTimeoutInWholeMilliseconds) {
  struct Case {
    StoreDuration d;
    std::uint64_t ms;
  };
  const std::vector<Case> cases = {
      {{0, 0}, 0},
      {{0, 500000}, 1},
      {{0, 1999999}, 1},
      {{30, 0}, 30000},
      {{10 * 365 * 24 * 3600ULL, 0}, 2147483647},
      {{~0ULL, 999999999}, 2147483647},
      {{2147483, 647000000}, 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.seconds);
    EXPECT_EQ(busy_timeout_ms(c.d), c.ms);
  }
}

TEST(DatabaseTextTest, SharedCacheIsAskedOnlyByTheFirstCacheParameterOfAFileUri) {
  struct Case {
    const char* text;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"file:a.db?cache=shared", true},
      {"file:a.db?mode=rwc&cache=SHARED#frag", true},
      {"file:a.db?cache=private&cache=shared", false},
      {"file:a.db?CACHE=shared", false},
      {"file:a.db?cache", false},
      {"file:a.db#?cache=shared", true},  // the query starts at the first "?", wherever it is
      {"file:a.db?x=1#cache=shared", false},
      {"a.db?cache=shared", false},
      {"FILE:a.db?cache=shared", false},
      {"file:a.db?cache=sharedx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlite_storage_internal::uri_opts_into_shared_cache(c.text), c.shared) << c.text;
}

TEST(DatabaseTextTest, FilePathOfTheDatabaseText) {
  struct Case {
    const char* text;
    std::optional<std::string> path;  // none: refused as in-memory
  };
  const std::vector<Case> cases = {
      {":memory:", std::nullopt},
      {"sqlite://:memory:", std::nullopt},
      {"sqlite://sqlite://:memory:", std::nullopt},
      {":memory:?cache=shared", std::nullopt},
      {"sqlite://data/session.db?mode=rwc", "data/session.db"},
      {"/var/x/session.db#frag", "/var/x/session.db#frag"},  // a plain path is a file name as it stands
      {"/var/a?b/session.db", "/var/a?b/session.db"},
      {"file:/tmp/s.db?cache=shared", "file:/tmp/s.db"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto path = sqlite_storage_internal::database_file_path(c.text);
    if (!c.path) {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().message(), "store configuration is invalid: Snapshot not supported for in-memory databases");
    } else {
      EXPECT_EQ(path.value(), *c.path);
    }
  }
}

TEST_F(OpenTest, InMemoryDatabasesCannotBeStores) {
  auto opened = try_open(test_config(), ":memory:");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), StoreError::Kind::InvalidConfig);
}

TEST_F(OpenTest, PoolSizesAndTheirEdgeValues) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Info);
  SqliteStoreConfig config = test_config();
  config.pool_size = 0;
  config.read_pool_size = 0;
  auto store = open(std::move(config));
  EXPECT_EQ(store->shared()->pool->max_size(), 1u);
  EXPECT_EQ(store->shared()->write_gate->total(), 1u);
  EXPECT_FALSE(store->has_read_pool());
  EXPECT_EQ(store->shared()->read_gate, nullptr);
  EXPECT_TRUE(store->wal_reads());
  EXPECT_TRUE(logger.take().empty());
}

TEST_F(OpenTest, SharedCacheUriOpensWithoutReadPoolAndSaysWhy) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Info);
  auto store = open(test_config(), "file:" + path() + "?cache=shared");
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(store->has_read_pool());
  EXPECT_FALSE(store->wal_reads());
  bool logged = false;
  for (const auto& r : logger.take()) {
    if (r.message ==
        "sqlite-storage: read_pool_size=1 ignored, the URI opts into shared cache, whose table locks block the writer") {
      logged = r.level == platform::log::Level::Info && r.target == "orvalis_sqlite_storage::sqlite_store";
    }
  }
  EXPECT_TRUE(logged);
  auto other = open(test_config(), "file:" + dir_.file("b.db") + "?cache=private&cache=shared");
  EXPECT_TRUE(other->has_read_pool());
}

TEST_F(OpenTest, SqliteUrlOpensTheRelativeFileItNames) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto store = open(test_config(), "sqlite://rel/session.db?mode=rwc");
  std::filesystem::current_path(cwd);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->db_path(), "rel/session.db");
  EXPECT_TRUE(std::filesystem::exists(dir_.file("rel/session.db")));
}

TEST_F(OpenTest, IncrementalAutoVacuumIsSetOnlyOnANewFile) {
  SqliteStoreConfig on = test_config();
  on.incremental_auto_vacuum = true;
  ASSERT_NE(open(std::move(on), dir_.file("new.db")), nullptr);
  auto fresh = raw_connection(dir_.file("new.db"));
  EXPECT_EQ(query_int(fresh, "PRAGMA auto_vacuum"), 2);

  ASSERT_NE(open(test_config(), dir_.file("old.db")), nullptr);
  SqliteStoreConfig again = test_config();
  again.incremental_auto_vacuum = true;
  ASSERT_NE(open(std::move(again), dir_.file("old.db")), nullptr);
  auto old = raw_connection(dir_.file("old.db"));
  EXPECT_EQ(query_int(old, "PRAGMA auto_vacuum"), 0);
}

TEST_F(OpenTest, ConnectionInitRunsFirstOnEveryConnectionAndItsFailureFailsTheOpen) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  SqliteStoreConfig config = test_config();
  config.connection_init = std::make_shared<const ConnectionInit>([calls](sql::Connection& conn) {
    ++*calls;
    // Runs before the set-up statements: the busy time-out is still SQLite's default.
    if (query_int(conn, "PRAGMA busy_timeout") != 0) return std::expected<void, std::string>(std::unexpect, "late");
    return std::expected<void, std::string>();
  });
  ASSERT_NE(open(std::move(config)), nullptr);
  EXPECT_EQ(calls->load(), 3) << "the connection that builds the new file, one writer and one reader";

  SqliteStoreConfig failing = test_config();
  failing.connection_timeout = std::chrono::milliseconds(600);
  failing.connection_init = std::make_shared<const ConnectionInit>(
      [](sql::Connection&) { return std::expected<void, std::string>(std::unexpect, "init refused"); });
  auto opened = try_open(std::move(failing), dir_.file("other.db"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), StoreError::Kind::Connection);
  EXPECT_EQ(store::error_chain(opened.error()),
            "database connection error: timed out waiting for connection: init refused");
}

class CountingBarrier final : public CommitBarrier {
 public:
  CountingBarrier() = default;
  explicit CountingBarrier(StoreError failure) : failure_(std::make_shared<const StoreError>(std::move(failure))) {}
  zadazi::runtime::Task<std::expected<void, StoreError>> wait() override {
    ++waits;
    if (failure_) co_return std::unexpected(*failure_);
    co_return std::expected<void, StoreError>();
  }
  int waits = 0;

 private:
  std::shared_ptr<const StoreError> failure_;
};

TEST_F(OpenTest, OpeningAwaitsTheCommitBarrierOnce) {
  auto barrier = std::make_shared<CountingBarrier>();
  SqliteStoreConfig config = test_config();
  config.commit_barrier = barrier;
  ASSERT_NE(open(std::move(config)), nullptr);
  EXPECT_EQ(barrier->waits, 1);

  SqliteStoreConfig failing = test_config();
  failing.commit_barrier = std::make_shared<CountingBarrier>(StoreError::validation("not durable"));
  auto opened = try_open(std::move(failing));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(store::error_chain(opened.error()),
            "database operation error: post-commit durability barrier failed: data validation failed: not durable");
}

TEST_F(OpenTest, CopiesForAnotherDeviceShareEverythingButTheDeviceId) {
  auto store = open();
  auto other = store->for_device(7);
  EXPECT_EQ(other->device_id(), 7);
  EXPECT_EQ(other->shared(), store->shared());
}

}  // namespace
}  // namespace orvalis::sqlite_storage
