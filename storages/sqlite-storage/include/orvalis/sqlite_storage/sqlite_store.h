// The SQLite protocol store: one keyed, WAL-mode session.db per account, opened with its connection pools
// and gates and brought to the current schema. Every operation runs its database work on the runtime's
// blocking pool; writes go one at a time through the write gate, reads use a read-only pool beside the
// writer when the file allows it. Copies made by for_device share everything but the device id, which
// scopes every row an operation reads or writes.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvalis/sqlite_storage/config.h"
#include "orvalis/store/database_stats.h"
#include "orvalis/store/store_error.h"

namespace orvalis::sqlite_storage_internal {
struct StoreShared;
}

namespace orvalis::sqlite_storage {

template <typename T>
using StoreResult = std::expected<T, store::StoreError>;

class SqliteStore {
 public:
  // Opens `database` (a file path, a "sqlite://" URL or a "file:" URI) and binds the store to device id 1.
  // A new file is created 0600, its missing folders 0700. The file is never touched when the key does not
  // open it.
  [[nodiscard]] static zadazi::runtime::Task<StoreResult<std::shared_ptr<SqliteStore>>> open(
      std::shared_ptr<zadazi::runtime::Runtime> runtime, std::string database, SqliteStoreConfig config);

  SqliteStore(std::shared_ptr<const sqlite_storage_internal::StoreShared> shared, std::int32_t device_id)
      : shared_(std::move(shared)), device_id_(device_id) {}

  // A store over the same pools and gates for another device row. Touches no database.
  [[nodiscard]] std::shared_ptr<SqliteStore> for_device(std::int32_t device_id) const;

  [[nodiscard]] std::int32_t device_id() const noexcept { return device_id_; }
  [[nodiscard]] const std::string& db_path() const noexcept;
  // True when opening confirmed WAL mode without a shared cache.
  [[nodiscard]] bool wal_reads() const noexcept;
  [[nodiscard]] bool has_read_pool() const noexcept;

  // A consistent copy of the whole database beside it, named <db_path>.snapshot-<unix seconds>-<name>, with
  // the metadata (when given) in a ".json" file beside the copy. Runs on a connection of its own while
  // writes go on; a failed attempt leaves no empty target behind.
  [[nodiscard]] zadazi::runtime::Task<StoreResult<void>> create_snapshot(std::string_view name,
                                                                         std::optional<std::string_view> metadata);
  // Page and free-list counts, a page-cache estimate and the write-ahead log size; never waits.
  [[nodiscard]] zadazi::runtime::Task<StoreResult<store::DatabaseStats>> database_stats();
  // Planner statistics, a WAL checkpoint and, when configured, an incremental vacuum.
  [[nodiscard]] zadazi::runtime::Task<StoreResult<void>> maintenance();

  [[nodiscard]] const std::shared_ptr<const sqlite_storage_internal::StoreShared>& shared() const noexcept {
    return shared_;
  }

 private:
  std::shared_ptr<const sqlite_storage_internal::StoreShared> shared_;
  std::int32_t device_id_;
};

}  // namespace orvalis::sqlite_storage
