// What every copy of a store shares: the pools and their gates, the barrier, the settings fixed at opening.
#pragma once

#include <zadazi/crypto/secret.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pool.h"
#include "orvalis/sqlite_storage/config.h"

namespace orvalis::sqlite_storage_internal {

struct StoreShared {
  std::shared_ptr<zadazi::runtime::Runtime> runtime;
  std::string db_path;           // derived from the database text
  std::string open_name;         // what SQLite is given to open
  std::string file_path;         // the file on disk
  std::shared_ptr<Pool> pool;    // every write, self-contained reads, reads without a read pool
  // A permit per connection of the main pool, taken by everything that runs on it.
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> write_gate;
  // One permit, taken by writes before the write gate's; only on a main pool of two or more, where the
  // write gate alone would let several writers in.
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> writer_gate;
  std::shared_ptr<Pool> read_pool;  // only on a confirmed WAL file without a shared cache
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> read_gate;
  std::shared_ptr<sqlite_storage::CommitBarrier> commit_barrier;
  std::shared_ptr<const zadazi::crypto::Secret<32>> key;
  sqlite_storage::ConnectionOptions write_options;
  std::function<std::int64_t()> unix_time_ms;
  std::vector<std::chrono::milliseconds> busy_pauses;  // of the configured BusyRetry
  std::uint32_t incremental_vacuum_pages = 400;
  bool wal_reads = false;
  bool incremental_auto_vacuum = false;

  // Unix seconds from the time provider, truncated.
  [[nodiscard]] std::int64_t now_seconds() const { return unix_time_ms() / 1000; }
};

// Opens one connection of this store with its key and the given options (a connection of a pool, or the
// snapshot's own).
[[nodiscard]] std::expected<sqlite_storage::sql::Connection, std::string> open_store_connection(
    const std::string& open_name, const zadazi::crypto::Secret<32>& key,
    const sqlite_storage::ConnectionOptions& options);

}  // namespace orvalis::sqlite_storage_internal
