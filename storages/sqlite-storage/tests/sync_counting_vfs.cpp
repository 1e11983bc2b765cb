#include "sync_counting_vfs.h"

#include <gtest/gtest.h>

namespace orvalis::sqlite_storage::testing {
namespace {

// Our file first, the platform's right behind it in the same allocation.
struct CountingFile {
  sqlite3_file base;
  std::atomic<std::uint64_t>* wal_syncs;  // null for files other than write-ahead logs
};

sqlite3_file* real_of(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<CountingFile*>(f) + 1);
}

int close_file(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int read_file(sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xRead(real_of(f), b, n, at);
}
int write_file(sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, at);
}
int truncate_file(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int sync_file(sqlite3_file* f, int flags) {
  if (auto* counter = reinterpret_cast<CountingFile*>(f)->wal_syncs) ++*counter;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int lock_file(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int unlock_file(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int check_lock(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int device_flags(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), at, p); }

const sqlite3_io_methods kMethods = {3,           close_file,  read_file,    write_file,  truncate_file,
                                     sync_file,   file_size,   lock_file,    unlock_file, check_lock,
                                     control,     sector_size, device_flags, shm_map,     shm_lock,
                                     shm_barrier, shm_unmap,   fetch,        unfetch};

}  // namespace

SyncCountingVfs::SyncCountingVfs() {
  real_ = sqlite3_vfs_find(nullptr);
  vfs_ = *real_;
  vfs_.zName = "velmora-sync-counting";
  vfs_.szOsFile = static_cast<int>(sizeof(CountingFile)) + real_->szOsFile;
  vfs_.pAppData = this;
  vfs_.xOpen = &SyncCountingVfs::open;
  EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
}

SyncCountingVfs::~SyncCountingVfs() {
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(real_, 1);
}

int SyncCountingVfs::open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* self = static_cast<SyncCountingVfs*>(vfs->pAppData);
  auto* ours = reinterpret_cast<CountingFile*>(file);
  ours->base.pMethods = nullptr;
  ours->wal_syncs = (flags & SQLITE_OPEN_WAL) != 0 ? &self->wal_syncs_ : nullptr;
  sqlite3_file* real = real_of(file);
  const int rc = self->real_->xOpen(self->real_, name, real, flags, out_flags);
  // SQLite calls xClose only when pMethods is set: set it only when the platform's file is open.
  if (real->pMethods != nullptr) ours->base.pMethods = &kMethods;
  return rc;
}

}  // namespace orvalis::sqlite_storage::testing
