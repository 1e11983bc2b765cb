// A file system layer for tests: registered as SQLite's default for its lifetime, it passes every call
// to the platform's own and counts the syncs of write-ahead logs, which is how a test sees whether a
// commit was made durable before it reported.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace orvalis::sqlite_storage::testing {

class SyncCountingVfs {
 public:
  SyncCountingVfs();
  ~SyncCountingVfs();
  SyncCountingVfs(const SyncCountingVfs&) = delete;
  SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

  // Syncs of "-wal" files since the last reset.
  [[nodiscard]] std::uint64_t wal_syncs() const noexcept { return wal_syncs_.load(); }
  void reset() noexcept { wal_syncs_ = 0; }

 private:
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags);
  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  std::atomic<std::uint64_t> wal_syncs_{0};
};

}  // namespace orvalis::sqlite_storage::testing
