#include "orvalis/sqlite_storage/sqlite_store.h"

#include <fcntl.h>
#include <platform/log/log.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zadazi/runtime/blocking.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/connection_setup.h"
#include "internal/errors.h"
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

// What stopped one attempt to open the store, and whether another connection's lock was the cause (then
// the attempt is made again after a pause).
struct OpenFailure {
  StoreError error;
  bool busy = false;
};

template <typename T = void>
using OpenStep = std::expected<T, OpenFailure>;

std::unexpected<OpenFailure> fail(StoreError e) { return std::unexpected(OpenFailure{std::move(e), false}); }

std::unexpected<OpenFailure> fail(sql::Error e) {
  const bool busy = is_busy(e);
  return std::unexpected(OpenFailure{database_error(std::move(e)), busy});
}

// A store error of the opening sequence that comes from a busy or locked database.
bool busy_in_chain(const StoreError& e) {
  for (const store::ErrorCause* c = e.source(); c != nullptr; c = c->source()) {
    if (const auto* q = dynamic_cast<const SqlCause*>(c)) return is_busy(q->error());
    if (const auto* m = dynamic_cast<const MigrationFailure*>(c)) return is_busy(m->error());
  }
  return false;
}

// The smallest page SQLite knows: a file shorter than this cannot hold a database.
constexpr off_t kSmallestPage = 512;

StoreError damaged(const std::string& file, const std::string& detail, store::SharedCause source = nullptr) {
  return StoreError::database(
      store::text_cause(fmt::format("{} is damaged ({}); it is left as it is", file, detail), std::move(source)));
}

bool is_damage(const sql::Error& e) {
  const auto c = e.classify();
  return c == sql::ErrorClass::Corrupt || c == sql::ErrorClass::NotADatabase;
}

// The file holds keys and sessions: its folders are created 0700.
std::expected<void, StoreError> prepare_folders(const std::string& path) {
  std::filesystem::path folder;
  for (const auto& part : std::filesystem::path(path).parent_path()) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(io_error("cannot create folder " + folder.string(), errno));
    }
  }
  return {};
}

ConnectionFactory make_factory(std::string open_name, std::shared_ptr<const zadazi::crypto::Secret<32>> key,
                               sqlite_storage::ConnectionOptions options) {
  return [open_name = std::move(open_name), key = std::move(key), options = std::move(options)]() {
    return open_store_connection(open_name, *key, options);
  };
}

void remove_with_companions(const std::string& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((file + suffix).c_str());
}

bool sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Moves `from` to `to` unless `to` exists; false with errno EEXIST when it does.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// A new database is built under a sibling name (0600 before SQLite sees it, so its -wal and -shm are
// too), checkpointed, synced and only then renamed into place: the store's own name never holds a file
// that is empty or half made, so an empty or cut-short file there is damage. When another opener put a
// file there first, that one is opened.
OpenStep<> create_database(const StoreShared& s, const PoolOptions& options,
                           const std::shared_ptr<sqlite_storage::PoolScheduler>& scheduler) {
  const std::string building = fmt::format("{}.new-{}", s.file_path, ::getpid());
  remove_with_companions(building);
  const int fd = ::open(building.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(io_error("cannot create " + building, errno));
  ::close(fd);
  auto built = [&]() -> OpenStep<> {
    const PoolOptions one{.max_size = 1, .min_idle = 1, .connection_timeout = options.connection_timeout};
    auto pool = Pool::build(one, make_factory(literal_file_name(building), s.key, s.write_options), scheduler);
    if (!pool) return fail(connection_error(pool.error()));
    auto conn = (*pool)->get();
    if (!conn) return fail(connection_error(conn.error()));
    if (auto opened = run_opening_sequence(**conn, s.incremental_auto_vacuum); !opened) {
      return fail(std::move(opened).error());
    }
    if (auto folded = (*conn)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); !folded) {
      return fail(std::move(folded).error());
    }
    return {};
  }();
  if (!built) {
    remove_with_companions(building);
    return built;
  }
  if (!sync_path(building, O_RDONLY)) {
    const int error = errno;
    remove_with_companions(building);
    return fail(io_error("cannot sync " + building, error));
  }
  if (!rename_no_replace(building, s.file_path)) {
    const int error = errno;
    remove_with_companions(building);
    if (error == EEXIST) return {};
    return fail(io_error("cannot move " + building + " to " + s.file_path, error));
  }
  remove_with_companions(building);
  const std::string folder = std::filesystem::path(s.file_path).parent_path().string();
  (void)sync_path(folder, O_RDONLY | O_DIRECTORY);
  return {};
}

struct OpenedFile {
  std::shared_ptr<Pool> pool;
  std::string journal_mode;
};

std::expected<std::vector<std::string>, sql::Error> text_rows(sql::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return stmt->collect([](const sql::Row& row) { return row.text(0); });
}

// A file whose schema page the key does not open: a wrong key (or not a store at all) when no page
// authenticates with the key, damage when some do.
StoreError judge_unreadable(sql::Connection& conn, const std::string& file, const sql::Error& error) {
  const StoreError wrong_key =
      StoreError::invalid_config("the database cannot be read with the given key (" + error.message() + ")");
  auto rows = text_rows(conn, "PRAGMA cipher_integrity_check");
  auto page_size = text_rows(conn, "PRAGMA cipher_page_size");
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file, ec);
  if (!rows || !page_size || page_size->empty() || ec) return wrong_key;
  const std::uint64_t page = std::strtoull(page_size->front().c_str(), nullptr, 10);
  if (page == 0) return wrong_key;
  const std::uint64_t pages = bytes / page;
  if (pages == 0) return damaged(file, fmt::format("{} bytes, shorter than one page", bytes), cause_of(error));
  std::uint64_t failed = 0;
  for (const auto& row : *rows) failed += row.starts_with("HMAC verification failed") ? 1 : 0;
  if (failed >= pages) return wrong_key;
  return damaged(file, fmt::format("{} of its {} pages fail their check", failed, pages), cause_of(error));
}

// The first thing read is the schema table: a wrong key, or a file that is not a keyed store, stops the
// opening here, before anything is written. Then every page is looked at once, so that damage is told as
// damage and not found later as a failed migration or a failed operation.
OpenStep<> check_file(const StoreShared& s) {
  auto probe = sql::Connection::open(s.open_name, {.create = true, .key = sql::RawKey(s.key->span())});
  if (!probe) return fail(std::move(probe).error());
  const std::string wait = fmt::format("PRAGMA busy_timeout = {};", s.write_options.busy_timeout_ms);
  if (auto set = probe->execute_batch(wait); !set) return fail(std::move(set).error());
  if (auto read = text_rows(*probe, "SELECT count(*) FROM sqlite_master"); !read) {
    if (read.error().classify() == sql::ErrorClass::NotADatabase) {
      return fail(judge_unreadable(*probe, s.file_path, read.error()));
    }
    if (is_damage(read.error())) return fail(damaged(s.file_path, "schema unreadable", cause_of(read.error())));
    return fail(std::move(read).error());
  }
  // The key is proven and the check only reads: anything but another connection's lock that stops it is
  // the file's own fault (a page that fails its authentication comes back in more than one form).
  auto checked = text_rows(*probe, "PRAGMA quick_check");
  if (!checked) {
    if (is_busy(checked.error())) return fail(std::move(checked).error());
    return fail(damaged(s.file_path, "pages unreadable", cause_of(checked.error())));
  }
  if (checked->size() != 1 || checked->front() != "ok") {
    return fail(damaged(s.file_path, "quick_check: " + (checked->empty() ? std::string() : checked->front())));
  }
  return {};
}

OpenStep<OpenedFile> open_protocol_store(const StoreShared& s, const PoolOptions& options,
                                         std::shared_ptr<sqlite_storage::PoolScheduler> scheduler) {
  if (!s.file_path.empty() && s.file_path != ":memory:") {
    if (auto folders = prepare_folders(s.file_path); !folders) return fail(std::move(folders).error());
    struct stat st {};
    if (::stat(s.file_path.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(io_error("cannot look at " + s.file_path, errno));
      if (auto made = create_database(s, options, scheduler); !made) return std::unexpected(std::move(made).error());
    } else if (st.st_size < kSmallestPage) {
      return fail(damaged(s.file_path, fmt::format("{} bytes, shorter than one page", st.st_size)));
    }
  }
  if (auto checked = check_file(s); !checked) return std::unexpected(std::move(checked).error());
  auto pool = Pool::build(options, make_factory(s.open_name, s.key, s.write_options), std::move(scheduler));
  if (!pool) return fail(connection_error(pool.error()));
  std::string mode;
  {
    auto conn = (*pool)->get();
    if (!conn) return fail(connection_error(conn.error()));
    auto opened = run_opening_sequence(**conn, s.incremental_auto_vacuum);
    if (!opened) {
      const bool busy = busy_in_chain(opened.error());
      return std::unexpected(OpenFailure{std::move(opened).error(), busy});
    }
    mode = std::move(*opened);
  }
  return OpenedFile{std::move(*pool), std::move(mode)};
}

std::expected<std::shared_ptr<Pool>, StoreError> build_read_pool(
    const StoreShared& s, PoolOptions options, sqlite_storage::ConnectionOptions read_options,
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
  auto location = locate_database(database);
  if (!location) co_return std::unexpected(std::move(location).error());

  auto shared = std::make_shared<StoreShared>();
  shared->runtime = runtime;
  shared->db_path = std::move(location->db_path);
  shared->open_name = std::move(location->open_name);
  shared->file_path = std::move(location->file_path);
  shared->busy_pauses = busy_pauses(config.busy_retry);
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
  const PoolOptions main_options{
      .max_size = pool_size, .min_idle = pool_size, .connection_timeout = config.connection_timeout};
  // Another process may hold the file locked for a moment (a write, a checkpoint): opening waits that out
  // with the same pauses as the operations.
  std::optional<OpenedFile> opened;
  for (std::size_t pause = 0;; ++pause) {
    auto open_job = [shared, main_options, scheduler = config.pool_scheduler]() {
      return open_protocol_store(*shared, main_options, scheduler);
    };
    auto attempt = co_await zadazi::runtime::run_blocking(*runtime, std::move(open_job));
    if (!attempt) co_return std::unexpected(join_error());
    if (*attempt) {
      opened.emplace(std::move(**attempt));
      break;
    }
    if (!attempt->error().busy || pause == shared->busy_pauses.size()) {
      co_return std::unexpected(std::move(attempt->error().error));
    }
    co_await runtime->sleep(shared->busy_pauses[pause]);
  }
  shared->pool = std::move(opened->pool);
  const std::string journal_mode = std::move(opened->journal_mode);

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
      platform::log::info(kStoreTarget, "sqlite-storage: read_pool_size={} ignored, {}", config.read_pool_size, reason);
    } else {
      const PoolOptions read_pool_options{
          .max_size = config.read_pool_size, .min_idle = 0, .connection_timeout = config.connection_timeout};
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
  if (pool_size >= 2) shared->writer_gate = std::make_shared<zadazi::runtime::AsyncSemaphore>(1);
  co_return std::make_shared<SqliteStore>(std::move(shared), 1);
}

std::shared_ptr<SqliteStore> SqliteStore::for_device(std::int32_t device_id) const {
  return std::make_shared<SqliteStore>(shared_, device_id);
}

const std::string& SqliteStore::db_path() const noexcept { return shared_->db_path; }
bool SqliteStore::wal_reads() const noexcept { return shared_->wal_reads; }
bool SqliteStore::has_read_pool() const noexcept { return shared_->read_pool != nullptr; }

}  // namespace orvalis::sqlite_storage
