// Snapshots, statistics and maintenance of the whole file, on live keyed WAL databases.
#include <sqlite3.h>
#include <sys/stat.h>
#include <zadazi/runtime/asio_runtime.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/file_operations.h"
#include "internal/paths.h"
#include "internal/runners.h"
#include "store_fixture.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using namespace sqlite_storage_internal;  // NOLINT
using store::StoreError;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

SqliteStoreConfig at_time(std::int64_t unix_ms, SqliteStoreConfig config = test_config()) {
  config.unix_time_ms = [unix_ms] { return unix_ms; };
  return config;
}

void insert_rows(const std::string& path, int from, int to) {
  auto conn = raw_connection(path);
  ASSERT_TRUE(conn.begin().has_value());
  for (int i = from; i < to; ++i) {
    auto stmt = conn.cached("INSERT INTO sent_messages (chat_jid, message_id, payload, device_id) VALUES (?, ?, ?, 1)");
    const std::vector<std::uint8_t> payload(200, static_cast<std::uint8_t>(i));
    ASSERT_TRUE((*stmt)->bind_text("c").bind_text(std::to_string(i)).bind_blob(payload).execute().has_value());
  }
  ASSERT_TRUE(conn.commit().has_value());
}

TEST(SnapshotNameTest, NamesAreCleanedAndBounded) {
  struct Case {
    std::string name;
    std::optional<std::string> clean;  // none: refused
  };
  const std::vector<Case> cases = {
      {"before_upgrade", "before_upgrade"},
      {"../../etc/passwd", "_._etc_passwd"},
      {"a..b.", "a.b"},
      {"...", std::nullopt},
      {"", std::nullopt},
      {"caf\xc3\xa9 au lait", "caf__au_lait"},
      {"\xf0\x9f\x98\x80", "_"},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clean = sanitize_snapshot_name(c.name);
    if (c.clean) {
      EXPECT_EQ(clean.value(), *c.clean);
    } else {
      ASSERT_FALSE(clean.has_value());
      EXPECT_EQ(clean.error().kind(), StoreError::Kind::InvalidConfig);
    }
  }
  EXPECT_EQ(sanitize_snapshot_name("").error().message(),
            "store configuration is invalid: Snapshot name cannot be empty after sanitization");
  EXPECT_EQ(sanitize_snapshot_name(std::string(101, 'y')).error().message(),
            "store configuration is invalid: Snapshot name exceeds maximum length of 100 characters");
}

class SnapshotTest : public StoreTest {};

TEST_F(SnapshotTest, ASnapshotIsAKeyedPrivateCopyBesideTheDatabase) {
  auto store = open(at_time(1000999));
  insert_rows(path(), 0, 50);
  ASSERT_TRUE(run(store->create_snapshot("before upgrade", "{}")).has_value());
  const std::string copy = path() + ".snapshot-1000-before_upgrade";
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(read_all(copy + ".json"), "{}");
  EXPECT_EQ(mode_of(copy + ".json"), 0600u);
  EXPECT_EQ(read_all(copy).find("SQLite format 3"), std::string::npos);
  auto conn = raw_connection(copy);
  EXPECT_EQ(query_text(conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sent_messages"), 50);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM __schema_migrations"), 34);

  ASSERT_TRUE(run(store->create_snapshot("plain", std::nullopt)).has_value());
  EXPECT_TRUE(std::filesystem::exists(path() + ".snapshot-1000-plain"));
  EXPECT_FALSE(std::filesystem::exists(path() + ".snapshot-1000-plain.json"));
}

TEST_F(SnapshotTest, ASecondSnapshotOfTheSameNameInTheSameSecondFailsAndKeepsTheFirst) {
  auto store = open(at_time(5000));
  ASSERT_TRUE(run(store->create_snapshot("x", "first")).has_value());
  const std::string copy = path() + ".snapshot-5-x";
  const std::string before = read_all(copy);
  auto again = run(store->create_snapshot("x", "second"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(again.error().source()->message(), "output file already exists");
  EXPECT_EQ(read_all(copy), before);
  EXPECT_EQ(read_all(copy + ".json"), "first");
}

TEST_F(SnapshotTest, APathWithAQuoteIsBoundNotQuoted) {
  auto store = open(at_time(7000), dir_.file("it's/session.db"));
  ASSERT_TRUE(run(store->create_snapshot("q", std::nullopt)).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_.file("it's/session.db.snapshot-7-q")));
}

TEST_F(SnapshotTest, AFailedCopyLeavesNoEmptyTargetBehind) {
  auto read_only = std::make_shared<std::atomic<bool>>(false);
  SqliteStoreConfig config = at_time(9000);
  config.connection_init = std::make_shared<const ConnectionInit>([read_only](sql::Connection& conn) {
    if (*read_only) (void)conn.execute_batch("PRAGMA query_only = 1;");
    return std::expected<void, std::string>();
  });
  auto store = open(std::move(config));
  *read_only = true;  // connections opened from now on cannot write the copy
  auto failed = run(store->create_snapshot("ro", "{}"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(failed.error().source()->message(), "attempt to write a readonly database");
  EXPECT_FALSE(std::filesystem::exists(path() + ".snapshot-9-ro"));
  EXPECT_FALSE(std::filesystem::exists(path() + ".snapshot-9-ro.json"));
}

TEST_F(SnapshotTest, AnUnwritableSideFileIsAnIoErrorAndTheCopyStays) {
  auto store = open(at_time(11000));
  std::filesystem::create_directories(path() + ".snapshot-11-m.json.tmp");
  auto failed = run(store->create_snapshot("m", "{\"why\":1}"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Io);
  EXPECT_TRUE(std::filesystem::exists(path() + ".snapshot-11-m"));
}

TEST_F(SnapshotTest, ASnapshotRunsWhileAWriterHoldsTheGateAndTheOnlyWriterConnection) {
  auto store = open(at_time(13000));
  insert_rows(path(), 0, 10);
  auto gate = store->shared()->write_gate->try_acquire();
  auto writer = store->shared()->pool->get();
  ASSERT_TRUE(gate.has_value() && writer.has_value());
  ASSERT_TRUE((*writer)->begin().has_value());
  ASSERT_TRUE((*writer)->execute_batch("INSERT INTO sent_messages VALUES ('c', 'uncommitted', x'00', 1, 0)").has_value());
  ASSERT_TRUE(run(store->create_snapshot("busy", std::nullopt)).has_value());
  auto conn = raw_connection(path() + ".snapshot-13-busy");
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sent_messages"), 10) << "only committed rows are copied";
  ASSERT_TRUE((*writer)->rollback().has_value());
}

TEST_F(SnapshotTest, ABarrierFailureAfterTheCopyIsReportedAndTheFilesStay) {
  class FailingAfterOpen final : public CommitBarrier {
   public:
    zadazi::runtime::Task<std::expected<void, StoreError>> wait() override {
      if (++waits > 1) co_return std::unexpected(StoreError::validation("not durable"));
      co_return std::expected<void, StoreError>();
    }
    int waits = 0;
  };
  SqliteStoreConfig config = at_time(15000);
  config.commit_barrier = std::make_shared<FailingAfterOpen>();
  auto store = open(std::move(config));
  auto failed = run(store->create_snapshot("b", "meta"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(store::error_chain(failed.error()),
            "database operation error: post-commit durability barrier failed: data validation failed: not durable");
  EXPECT_TRUE(std::filesystem::exists(path() + ".snapshot-15-b"));
  EXPECT_EQ(read_all(path() + ".snapshot-15-b.json"), "meta");
}

TEST(CacheFiguresTest, CachePerConnectionIsBoundedByTheFileAndSaturates) {
  struct Case {
    std::int64_t page_size, page_count, cache_size;
    std::uint64_t connections;
    std::uint64_t cache_bytes, pages;
  };
  constexpr std::uint64_t kMax = ~0ULL;
  const std::vector<Case> cases = {
      {4096, 10, -2000, 1, 40960, 10},
      {4096, 1000, -2000, 2, 2 * 2048000, 1000},
      {4096, 1000, 100, 3, 3 * 409600, 1000},
      {-1, 10, -2000, 1, 0, 10},
      {4096, -5, -2000, 1, 0, 0},
      {1LL << 40, 1LL << 40, INT64_MIN, 2, kMax, 1ULL << 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache_size);
    const auto f = cache_figures(c.page_size, c.page_count, c.cache_size, c.connections);
    EXPECT_EQ(f.cache_bytes, c.cache_bytes);
    EXPECT_EQ(f.page_count, c.pages);
  }
}

class StatsTest : public StoreTest {};

TEST_F(StatsTest, FiguresOfALiveStoreAndNoneWhenItsConnectionIsBusy) {
  auto store = open();
  insert_rows(path(), 0, 20);
  auto stats = run(store->database_stats());
  ASSERT_TRUE(stats.has_value());
  ASSERT_TRUE(stats->page_count.has_value());
  EXPECT_GT(*stats->page_count, 0u);
  const std::uint64_t file_bytes = *stats->page_count * 4096;
  EXPECT_EQ(stats->cache_bytes, std::min<std::uint64_t>(512 * 1024, file_bytes) * 2) << "one writer, one reader";
  EXPECT_TRUE(stats->freelist_count.has_value());
  ASSERT_TRUE(stats->wal_bytes.has_value());
  EXPECT_EQ(*stats->wal_bytes, std::filesystem::file_size(path() + "-wal"));

  ASSERT_TRUE(run(store->maintenance()).has_value());
  EXPECT_EQ(run(store->database_stats()).value().wal_bytes, 0u) << "the checkpoint truncated the log";

  auto taken = store->shared()->pool->get();
  auto none = run(store->database_stats());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, store::DatabaseStats{});
}

TEST(ReadIntegerPragmaTest, OnlyPlainNamesAreRead) {
  TempDir dir;
  auto conn = sql::Connection::open(dir.file("p.db"), sql::Connection::OpenOptions{});
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(read_integer_pragma(*conn, "page_size"), 4096);
  EXPECT_EQ(read_integer_pragma(*conn, "page_size; DROP TABLE x"), std::nullopt);
  EXPECT_EQ(read_integer_pragma(*conn, "no_such_pragma"), std::nullopt);
  EXPECT_EQ(read_integer_pragma(*conn, ""), std::nullopt);
}

// Records the PRAGMA statements a connection runs.
struct PragmaTrace {
  std::vector<std::string> statements;
  static int callback(unsigned, void* self, void*, void* text) {
    std::string_view sql(static_cast<const char*>(text));
    if (sql.substr(0, 6) == "PRAGMA") static_cast<PragmaTrace*>(self)->statements.emplace_back(sql);
    return 0;
  }
  void install(sql::Connection& conn) { sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &callback, this); }
};

sql::Connection maintenance_file(const std::string& path, bool incremental_mode) {
  auto conn = sql::Connection::open(path, sql::Connection::OpenOptions{});
  EXPECT_TRUE(conn.has_value());
  if (incremental_mode) {
    EXPECT_TRUE(conn->execute_batch("PRAGMA auto_vacuum = INCREMENTAL;").has_value());
  }
  EXPECT_TRUE(conn->execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (x BLOB);"
                                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                                  "INSERT INTO t SELECT zeroblob(4000) FROM n; DELETE FROM t;")
                  .has_value());
  return std::move(*conn);
}

TEST(MaintenanceTest, StatementsRunFollowTheVacuumSettingAndTheFilesMode) {
  struct Case {
    const char* name;
    bool option;
    bool file_incremental;
    std::uint32_t pages;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> base = {"PRAGMA analysis_limit = 400;", "PRAGMA optimize;",
                                         "PRAGMA wal_checkpoint(TRUNCATE);"};
  auto with = [&](std::vector<std::string> extra) {
    auto out = base;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"option off", false, true, 400, base},
      {"file without incremental mode", true, false, 400, with({"PRAGMA auto_vacuum;"})},
      {"no page budget", true, true, 0, with({"PRAGMA auto_vacuum;"})},
      {"vacuums", true, true, 400, with({"PRAGMA auto_vacuum;", "PRAGMA incremental_vacuum(400);"})},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = maintenance_file(dir.file(std::string(c.name) + ".db"), c.file_incremental);
    const auto free_before = query_int(conn, "PRAGMA freelist_count");
    PragmaTrace trace;
    trace.install(conn);
    ASSERT_TRUE(maintenance_blocking(conn, c.option, c.pages).has_value());
    EXPECT_EQ(trace.statements, c.expected);
    if (c.expected.size() == 5) {
      EXPECT_EQ(query_int(conn, "PRAGMA freelist_count"), free_before - 400);
    }
  }
}

int refuse_checkpoint(void*, int action, const char* a, const char*, const char*, const char*) {
  return action == SQLITE_PRAGMA && a != nullptr && std::string_view(a) == "wal_checkpoint" ? SQLITE_DENY : SQLITE_OK;
}

TEST(MaintenanceTest, ABusyCheckpointIsLeftForLaterAndAnyOtherFailureStopsTheRun) {
  TempDir dir;
  {
    auto conn = maintenance_file(dir.file("locked.db"), true);
    // A statement of the same connection still reading: the checkpoint answers "database table is locked".
    ASSERT_TRUE(conn.execute_batch("INSERT INTO t VALUES (x'00')").has_value());
    auto reading = conn.prepare("SELECT x FROM t");
    ASSERT_TRUE(reading->step().value());
    PragmaTrace trace;
    trace.install(conn);
    ASSERT_TRUE(maintenance_blocking(conn, true, 10).has_value());
    EXPECT_EQ(trace.statements.back(), "PRAGMA incremental_vacuum(10);");
  }
  {
    auto conn = maintenance_file(dir.file("refused.db"), true);
    sqlite3_set_authorizer(conn.handle(), &refuse_checkpoint, nullptr);
    PragmaTrace trace;
    trace.install(conn);
    auto failed = maintenance_blocking(conn, true, 10);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "not authorized");
    EXPECT_EQ(trace.statements.size(), 2u) << "no vacuum step after the failed checkpoint";
  }
}

TEST_F(StatsTest, MaintenanceOfAStoreInIncrementalModeGivesPagesBack) {
  SqliteStoreConfig config = test_config();
  config.incremental_auto_vacuum = true;
  config.incremental_vacuum_pages = 50;
  auto store = open(std::move(config));
  insert_rows(path(), 0, 3000);
  {
    auto conn = raw_connection(path());
    ASSERT_TRUE(conn.execute_batch("DELETE FROM sent_messages").has_value());
  }
  const auto before = run(store->database_stats()).value().freelist_count.value();
  ASSERT_GE(before, 50u);
  ASSERT_TRUE(run(store->maintenance()).has_value());
  EXPECT_EQ(run(store->database_stats()).value().freelist_count.value(), before - 50);
}

TEST(LiveDatabaseTest, SnapshotsAndMaintenanceRunWhileWritersWrite) {
  TempDir dir;
  auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 3}).value();
  std::atomic<std::int64_t> clock_ms{100000};
  SqliteStoreConfig config = test_config();
  config.unix_time_ms = [&clock_ms] { return clock_ms += 1000; };
  auto opened = rt->block_on(SqliteStore::open(rt, dir.file("session.db"), std::move(config)));
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  auto store = **opened;
  constexpr int kRows = 300;
  std::atomic<int> written{0};
  auto writer = std::thread([&] {
    for (int i = 0; i < kRows; ++i) {
      auto factory = [i] {
        return AttemptJob<Unit>([i](sql::Connection& conn) -> std::expected<Unit, Failure> {
          auto stmt = conn.cached("INSERT INTO sent_messages (chat_jid, message_id, payload, device_id) "
                                  "VALUES ('c', ?, zeroblob(500), 1)");
          if (!stmt) return std::unexpected(Failure(stmt.error()));
          if (auto r = (*stmt)->bind_text(std::to_string(i)).execute(); !r) return std::unexpected(Failure(r.error()));
          return Unit{};
        });
      };
      auto done = rt->block_on(write_labeled<Unit>(store->shared(), "store_sent_message", factory));
      ASSERT_TRUE(done.has_value() && done->has_value());
      ++written;
    }
  });
  std::vector<std::string> snapshots;
  for (int round = 0; round < 4; ++round) {
    while (written < (round + 1) * kRows / 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string name = "round" + std::to_string(round);
    auto snap = rt->block_on(store->create_snapshot(name, std::nullopt));
    ASSERT_TRUE(snap.has_value() && snap->has_value()) << (snap && !*snap ? store::error_chain(snap->error()) : "");
    auto maintained = rt->block_on(store->maintenance());
    ASSERT_TRUE(maintained.has_value() && maintained->has_value());
    auto stats = rt->block_on(store->database_stats());
    ASSERT_TRUE(stats.has_value() && stats->has_value());
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string file = entry.path().string();
      if (file.ends_with(name)) snapshots.push_back(file);
    }
  }
  writer.join();
  ASSERT_EQ(snapshots.size(), 4u);
  std::int64_t previous = 0;
  for (const auto& file : snapshots) {
    SCOPED_TRACE(file);
    auto conn = raw_connection(file);
    EXPECT_EQ(query_text(conn, "PRAGMA integrity_check"), "ok");
    const auto rows = query_int(conn, "SELECT count(*) FROM sent_messages");
    EXPECT_GE(rows, previous);
    EXPECT_LE(rows, kRows);
    previous = rows;
  }
  auto conn = raw_connection(dir.file("session.db"));
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sent_messages"), kRows);
  store.reset();
  opened.reset();
  rt->shutdown();
}

}  // namespace
}  // namespace orvalis::sqlite_storage
