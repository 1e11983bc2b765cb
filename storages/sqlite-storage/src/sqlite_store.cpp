#include "orvalis/sqlite_storage/sqlite_store.h"

#include <fcntl.h>
#include <platform/log/log.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zadazi/runtime/blocking.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/connection_setup.h"
#include "internal/migrations.h"
#include "internal/paths.h"
#include "internal/runners.h"
#include "internal/store_shared.h"

namespace orvalis::sqlite_storage_internal {

std::expected<sql::Connection, std::string> open_store_connection(const std::string& open_name,
                                                                  const zadazi::crypto::Secret<32>& key,
                                                                  const sqlite_storage::ConnectionOptions& options) {
  auto conn = sql::Connection::open(open_name, {.create = true, .key = sql::RawKey(key.span())});
  if (!conn) return std::unexpected(conn.error().message());
  if (auto set = apply_connection_options(options, *conn); !set) return std::unexpected(std::move(set).error());
  return std::move(*conn);
}

namespace {

using sqlite_storage::SqliteStoreConfig;

StoreError io_error(const std::string& what, int error) {
  return StoreError::io(store::text_cause(fmt::format("{}: {}", what, std::strerror(error))));
}

// The file holds keys and sessions: its folders are created 0700 and the file itself 0600 before SQLite
// ever sees it (SQLite gives its -wal and -shm files the database file's mode).
std::expected<void, StoreError> prepare_file(const std::string& path) {
  if (path.empty() || path == ":memory:") return {};
  const std::filesystem::path file(path);
  std::filesystem::path folder;
  for (const auto& part : file.parent_path()) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(io_error("cannot create folder " + folder.string(), errno));
    }
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return std::unexpected(io_error("cannot create " + path, errno));
  }
  return {};
}

ConnectionFactory make_factory(std::string open_name, std::shared_ptr<const zadazi::crypto::Secret<32>> key,
                               sqlite_storage::ConnectionOptions options) {
  return [open_name = std::move(open_name), key = std::move(key), options = std::move(options)]() {
    return open_store_connection(open_name, *key, options);
  };
}

struct OpenedFile {
  std::shared_ptr<Pool> pool;
  std::string journal_mode;
};

// The first thing read is the schema table: a wrong key, or a file that is not a keyed store, stops the
// opening here, before anything is written.
std::expected<void, StoreError> check_key(sql::Connection& conn) {
  auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master");
  auto read = stmt ? stmt->step() : std::expected<bool, sql::Error>(std::unexpected(stmt.error()));
  if (read) return {};
  if (read.error().classify() == sql::ErrorClass::NotADatabase) {
    return std::unexpected(StoreError::invalid_config("the database cannot be read with the given key (" +
                                                      read.error().message() + ")"));
  }
  return std::unexpected(database_error(std::move(read).error()));
}

std::expected<OpenedFile, StoreError> open_protocol_store(const StoreShared& s, const PoolOptions& options,
                                                          std::shared_ptr<sqlite_storage::PoolScheduler> scheduler) {
  if (auto prepared = prepare_file(s.file_path); !prepared) return std::unexpected(std::move(prepared).error());
  {
    // A key that does not open the file will not start to: this fails at once instead of after the pool's
    // connection time-out, and before anything is written.
    auto probe = sql::Connection::open(s.open_name, {.create = true, .key = sql::RawKey(s.key->span())});
    if (!probe) return std::unexpected(database_error(std::move(probe).error()));
    const std::string wait = fmt::format("PRAGMA busy_timeout = {};", s.write_options.busy_timeout_ms);
    if (auto set = probe->execute_batch(wait); !set) return std::unexpected(database_error(std::move(set).error()));
    if (auto keyed = check_key(*probe); !keyed) return std::unexpected(std::move(keyed).error());
  }
  auto pool = Pool::build(options, make_factory(s.open_name, s.key, s.write_options), std::move(scheduler));
  if (!pool) return std::unexpected(connection_error(pool.error()));
  std::string mode;
  {
    auto conn = (*pool)->get();
    if (!conn) return std::unexpected(connection_error(conn.error()));
    auto opened = run_opening_sequence(**conn, s.incremental_auto_vacuum);
    if (!opened) return std::unexpected(std::move(opened).error());
    mode = std::move(*opened);
  }
  return OpenedFile{std::move(*pool), std::move(mode)};
}

std::expected<std::shared_ptr<Pool>, StoreError> build_read_pool(const StoreShared& s, PoolOptions options,
                                                                 sqlite_storage::ConnectionOptions read_options,
                                                                 std::shared_ptr<sqlite_storage::PoolScheduler> scheduler) {
  auto pool = Pool::build(options, make_factory(s.open_name, s.key, std::move(read_options)), std::move(scheduler));
  if (!pool) return std::unexpected(connection_error(pool.error()));
  // Every read connection is opened and set up now, so the first reads do not pay for it.
  std::vector<PooledConnection> all;
  for (std::uint32_t i = 0; i < options.max_size; ++i) {
    auto conn = (*pool)->get();
    if (!conn) return std::unexpected(connection_error(conn.error()));
    all.push_back(std::move(*conn));
  }
  all.clear();
  return std::move(*pool);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::int64_t system_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace
}  // namespace orvalis::sqlite_storage_internal

namespace orvalis::sqlite_storage {

using namespace sqlite_storage_internal;  // NOLINT: the store's own internals

zadazi::runtime::Task<StoreResult<std::shared_ptr<SqliteStore>>> SqliteStore::open(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, std::string database, SqliteStoreConfig config) {
  if (!config.key) co_return std::unexpected(StoreError::invalid_config("session.db needs its 32-byte key"));
  auto db_path = database_file_path(database);
  if (!db_path) co_return std::unexpected(std::move(db_path).error());

  auto shared = std::make_shared<StoreShared>();
  shared->runtime = runtime;
  shared->db_path = std::move(*db_path);
  shared->open_name = sqlite_open_name(database);
  shared->file_path = filesystem_path(shared->db_path);
  shared->key = std::make_shared<const zadazi::crypto::Secret<32>>(*config.key);
  config.key.reset();
  shared->write_options = ConnectionOptions{.cache_size_kib = config.cache_size_kib,
                                            .mmap_size = config.mmap_size,
                                            .busy_timeout_ms = busy_timeout_ms(config.busy_timeout),
                                            .synchronous = config.synchronous,
                                            .connection_init = config.connection_init,
                                            .read_only = false};
  ConnectionOptions read_options = shared->write_options;
  read_options.read_only = true;
  shared->unix_time_ms = config.unix_time_ms ? config.unix_time_ms : std::function<std::int64_t()>(system_unix_ms);
  shared->commit_barrier = config.commit_barrier;
  shared->incremental_vacuum_pages = config.incremental_vacuum_pages;
  shared->incremental_auto_vacuum = config.incremental_auto_vacuum;

  const std::uint32_t pool_size = std::max<std::uint32_t>(config.pool_size, 1);
  const PoolOptions main_options{.max_size = pool_size,
                                 .min_idle = pool_size,
                                 .connection_timeout = config.connection_timeout};
  auto open_job = [shared, main_options, scheduler = config.pool_scheduler]() {
    return open_protocol_store(*shared, main_options, scheduler);
  };
  auto opened = co_await zadazi::runtime::run_blocking(*runtime, std::move(open_job));
  if (!opened) co_return std::unexpected(join_error());
  if (!*opened) co_return std::unexpected(std::move(*opened).error());
  shared->pool = std::move((*opened)->pool);
  const std::string journal_mode = std::move((*opened)->journal_mode);

  if (shared->commit_barrier) {
    auto waited = co_await shared->commit_barrier->wait();
    if (!waited) {
      co_return std::unexpected(StoreError::database(std::make_shared<CommitBarrierError>(std::move(waited).error())));
    }
  }

  std::string reason;
  if (!equals_ignoring_case(journal_mode, "wal")) {
    reason = "journal_mode is '" + journal_mode + "', not WAL";
  } else if (uri_opts_into_shared_cache(database)) {
    reason = "the URI opts into shared cache, whose table locks block the writer";
  }
  if (config.read_pool_size != 0) {
    if (!reason.empty()) {
      platform::log::info(kStoreTarget, "sqlite-storage: read_pool_size={} ignored, {}", config.read_pool_size,
                          reason);
    } else {
      const PoolOptions read_pool_options{.max_size = config.read_pool_size,
                                          .min_idle = 0,
                                          .connection_timeout = config.connection_timeout};
      auto read_job = [shared, read_pool_options, read_options, scheduler = config.pool_scheduler]() {
        return build_read_pool(*shared, read_pool_options, read_options, scheduler);
      };
      auto built = co_await zadazi::runtime::run_blocking(*runtime, std::move(read_job));
      if (!built) co_return std::unexpected(join_error());
      if (!*built) co_return std::unexpected(std::move(*built).error());
      shared->read_pool = std::move(**built);
      shared->read_gate = std::make_shared<zadazi::runtime::AsyncSemaphore>(config.read_pool_size);
    }
  }
  shared->wal_reads = reason.empty();
  shared->write_gate = std::make_shared<zadazi::runtime::AsyncSemaphore>(pool_size);
  co_return std::make_shared<SqliteStore>(std::move(shared), 1);
}

std::shared_ptr<SqliteStore> SqliteStore::for_device(std::int32_t device_id) const {
  return std::make_shared<SqliteStore>(shared_, device_id);
}

const std::string& SqliteStore::db_path() const noexcept { return shared_->db_path; }
bool SqliteStore::wal_reads() const noexcept { return shared_->wal_reads; }
bool SqliteStore::has_read_pool() const noexcept { return shared_->read_pool != nullptr; }

}  // namespace orvalis::sqlite_storage
