// Pieces of the portable cache that do not depend on its key and value types: the per-map seeded hasher and
// the table of per-key initialisation locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "zadazi/crypto/siphash.h"
#include "zadazi/runtime/runtime.h"
#include "zadazi/runtime/semaphore.h"

namespace zadazi::store {

namespace portable_cache_internal {
[[noreturn]] void guarded_cache_with_expiry();
[[noreturn]] void cleanup_disarmed_twice();
[[nodiscard]] std::uint64_t mix(const crypto::SipKey& key, std::uint64_t plain) noexcept;
}  // namespace portable_cache_internal

// The key's own hash, keyed with a random seed per map so that outside input cannot aim at one bucket.
template <typename K, typename Hash = std::hash<K>>
struct SeededHash {
  crypto::SipKey seed = crypto::random_sip_key();
  [[nodiscard]] static std::uint64_t plain(const K& key) { return static_cast<std::uint64_t>(Hash{}(key)); }
  std::size_t operator()(const K& key) const { return portable_cache_internal::mix(seed, plain(key)); }
};

using InitLock = std::shared_ptr<runtime::AsyncMutex>;

// One lock per 64-bit key hash for the callers filling that key. Keys whose hashes collide share a lock,
// which only makes them wait for each other. An entry lives while somebody besides the table holds it.
class InitLockTable {
 public:
  [[nodiscard]] std::uint64_t key_hash(std::uint64_t plain) const noexcept {
    return portable_cache_internal::mix(key_, plain);
  }
  [[nodiscard]] runtime::Task<InitLock> acquire(std::uint64_t hash);
  // Removes the entry when nobody but the table and the caller holds it.
  [[nodiscard]] runtime::Task<void> release(std::uint64_t hash, InitLock lock);
  // The same without waiting for the table; false (entry left for `prune`) when the table is busy.
  bool try_release(std::uint64_t hash, const InitLock& lock);
  [[nodiscard]] runtime::Task<void> prune();
  [[nodiscard]] runtime::Task<std::size_t> size();

 private:
  void remove_if_unused(std::uint64_t hash, const InitLock& lock);

  runtime::AsyncMutex mutex_;
  std::unordered_map<std::uint64_t, InitLock> locks_;
  crypto::SipKey key_ = crypto::random_sip_key();
};

// Held by one initialising lookup while it references an init lock; an abandoned lookup (its task
// cancelled) gives the entry back without waiting.
class InitLockCleanup {
 public:
  InitLockCleanup(std::shared_ptr<InitLockTable> table, std::uint64_t hash, InitLock lock) noexcept
      : table_(std::move(table)), hash_(hash), lock_(std::move(lock)) {}
  InitLockCleanup(const InitLockCleanup&) = delete;
  InitLockCleanup& operator=(const InitLockCleanup&) = delete;
  ~InitLockCleanup() {
    if (lock_) table_->try_release(hash_, lock_);
  }

  [[nodiscard]] const InitLock& lock() const noexcept { return lock_; }
  [[nodiscard]] InitLock disarm() {
    if (!lock_) portable_cache_internal::cleanup_disarmed_twice();
    return std::move(lock_);
  }
  [[nodiscard]] runtime::Task<void> release() { return table_->release(hash_, disarm()); }

 private:
  std::shared_ptr<InitLockTable> table_;
  std::uint64_t hash_;
  InitLock lock_;
};

}  // namespace zadazi::store
