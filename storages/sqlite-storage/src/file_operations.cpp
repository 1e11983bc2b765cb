// Snapshot, statistics and maintenance: the operations on the database file as a whole.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "internal/file_operations.h"
#include "internal/paths.h"
#include "internal/runners.h"
#include "orvalis/sqlite_storage/sqlite_store.h"

namespace orvalis::sqlite_storage_internal {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kSaturated : out;
}

StoreError io_error(const std::string& what, int error) {
  return StoreError::io(store::text_cause(fmt::format("{}: {}", what, std::strerror(error))));
}

// Replaces `path` atomically: a 0600 sibling written and synced, renamed over it, the folder synced.
std::expected<void, StoreError> write_file_atomically(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error("cannot create " + temporary, errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(io_error("cannot write " + temporary, error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(io_error("cannot sync " + temporary, error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(io_error("cannot rename " + temporary, error));
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The copy holds the same keys as the store: its target is made 0600 before VACUUM INTO fills it, and a
// target that this attempt made and left empty is removed again.
Outcome<Unit> snapshot_blocking(const StoreShared& s, const std::string& name, const std::optional<std::string>& meta) {
  auto conn = open_store_connection(s.open_name, *s.key, s.write_options);
  if (!conn) return std::unexpected(StoreError::connection(store::text_cause(std::move(conn).error())));
  const std::string suffix = fmt::format(".snapshot-{}-{}", s.now_seconds(), name);
  // Beside the file SQLite opened, named as a plain file name: never read as a URI.
  const std::string file = s.file_path + suffix;
  const std::string target = literal_file_name(file);
  bool made_target = false;
  if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
    made_target = true;
  }
  auto vacuum = [&]() -> std::expected<void, sql::Error> {
    auto stmt = conn->prepare("VACUUM INTO ?");
    if (!stmt) return std::unexpected(stmt.error());
    auto ran = stmt->bind_text(target).execute();
    if (!ran) return std::unexpected(ran.error());
    return {};
  }();
  if (!vacuum) {
    std::error_code ec;
    if (made_target && std::filesystem::file_size(file, ec) == 0 && !ec) std::filesystem::remove(file, ec);
    return std::unexpected(database_error(std::move(vacuum).error()));
  }
  if (meta) {
    if (auto written = write_file_atomically(file + ".json", *meta); !written) {
      return std::unexpected(std::move(written).error());
    }
  }
  return Unit{};
}

store::DatabaseStats stats_blocking(const StoreShared& s) {
  store::DatabaseStats out;
  auto conn = s.pool->try_get();
  if (!conn) return out;
  const auto page_size = read_integer_pragma(**conn, "page_size");
  const auto page_count = read_integer_pragma(**conn, "page_count");
  const auto cache_size = read_integer_pragma(**conn, "cache_size");
  if (page_size && page_count && cache_size) {
    std::uint64_t connections = std::max<std::uint32_t>(s.pool->open_connections(), 1);
    if (s.read_pool) connections += s.read_pool->open_connections();
    const CacheFigures figures = cache_figures(*page_size, *page_count, *cache_size, connections);
    out.cache_bytes = figures.cache_bytes;
    out.page_count = figures.page_count;
  }
  if (const auto free_pages = read_integer_pragma(**conn, "freelist_count")) {
    out.freelist_count = *free_pages < 0 ? 0 : static_cast<std::uint64_t>(*free_pages);
  }
  std::error_code ec;
  const auto wal = std::filesystem::file_size(s.file_path + "-wal", ec);
  if (!ec) out.wal_bytes = wal;
  return out;
}

}  // namespace

CacheFigures cache_figures(std::int64_t page_size, std::int64_t page_count, std::int64_t cache_size,
                           std::uint64_t connections) noexcept {
  const std::uint64_t size = page_size < 0 ? 0 : static_cast<std::uint64_t>(page_size);
  const std::uint64_t pages = page_count < 0 ? 0 : static_cast<std::uint64_t>(page_count);
  const std::uint64_t per_connection =
      cache_size < 0 ? saturating_mul(static_cast<std::uint64_t>(-(cache_size + 1)) + 1, 1024)
                     : saturating_mul(static_cast<std::uint64_t>(cache_size), size);
  const std::uint64_t database = saturating_mul(pages, size);
  return CacheFigures{saturating_mul(std::min(per_connection, database), connections), pages};
}

std::optional<std::int64_t> read_integer_pragma(sql::Connection& conn, std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  auto stmt = conn.prepare(fmt::format("SELECT {0} AS value FROM pragma_{0}()", name));
  if (!stmt) return std::nullopt;
  auto value = stmt->first([](const sql::Row& row) { return row.i64(std::string_view("value")); });
  if (!value || !*value) return std::nullopt;
  return **value;
}

std::expected<void, sql::Error> maintenance_blocking(sql::Connection& conn, bool incremental_auto_vacuum,
                                                     std::uint32_t pages) {
  if (auto r = conn.execute_batch("PRAGMA analysis_limit = 400;"); !r) return r;
  if (auto r = conn.execute_batch("PRAGMA optimize;"); !r) return r;
  // A checkpoint that finds the database busy is left to a later run.
  if (auto r = conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); !r && !is_busy(r.error())) return r;
  if (!incremental_auto_vacuum) return {};
  auto stmt = conn.prepare("PRAGMA auto_vacuum;");
  if (!stmt) return std::unexpected(stmt.error());
  auto mode = stmt->first([](const sql::Row& row) { return row.i64(std::string_view("auto_vacuum")); });
  if (!mode) return std::unexpected(mode.error());
  if (!*mode) return std::unexpected(sql::Error::not_found());
  stmt->reset();
  if (**mode == 2 && pages != 0) {
    if (auto r = conn.execute_batch(fmt::format("PRAGMA incremental_vacuum({});", pages)); !r) return r;
  }
  return {};
}

}  // namespace orvalis::sqlite_storage_internal

namespace orvalis::sqlite_storage {

using namespace sqlite_storage_internal;  // NOLINT: the store's own internals

zadazi::runtime::Task<StoreResult<void>> SqliteStore::create_snapshot(std::string_view name,
                                                                      std::optional<std::string_view> metadata) const {
  auto clean = sanitize_snapshot_name(name);
  if (!clean) co_return std::unexpected(std::move(clean).error());
  std::optional<std::string> meta;
  if (metadata) meta.emplace(*metadata);
  auto s = shared_;
  auto job = [s, name = std::move(*clean), meta = std::move(meta)]() { return snapshot_blocking(*s, name, meta); };
  auto done = co_await zadazi::runtime::run_blocking(*s->runtime, std::move(job));
  if (!done) co_return std::unexpected(join_error());
  if (!*done) co_return std::unexpected(std::move(*done).error());
  auto barrier = co_await await_commit_barrier(s);
  if (!barrier) co_return std::unexpected(std::move(barrier).error());
  co_return StoreResult<void>();
}

zadazi::runtime::Task<StoreResult<store::DatabaseStats>> SqliteStore::database_stats() const {
  auto s = shared_;
  auto job = [s]() { return stats_blocking(*s); };
  auto done = co_await zadazi::runtime::run_blocking(*s->runtime, std::move(job));
  if (!done) co_return std::unexpected(join_error());
  co_return std::move(*done);
}

zadazi::runtime::Task<StoreResult<void>> SqliteStore::maintenance() const {
  auto s = shared_;
  auto factory = [incremental = s->incremental_auto_vacuum, pages = s->incremental_vacuum_pages]() {
    return AttemptJob<Unit>([incremental, pages](sql::Connection& conn) -> std::expected<Unit, Failure> {
      if (auto r = maintenance_blocking(conn, incremental, pages); !r) return std::unexpected(Failure(r.error()));
      return Unit{};
    });
  };
  auto done = co_await write_labeled<Unit>(s, "maintenance", std::move(factory));
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return StoreResult<void>();
}

}  // namespace orvalis::sqlite_storage
