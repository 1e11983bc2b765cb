#include <array>
#include <cstring>
#include <optional>

#include "platform/log/log.h"
#include "zadazi/store/portable_cache_support.h"

namespace zadazi::store {
namespace portable_cache_internal {

void guarded_cache_with_expiry() {
  platform::log::panic("a cache with an evict_guard holds live coordination objects and must not expire by time");
}

void cleanup_disarmed_twice() { platform::log::panic("init-lock cleanup disarmed twice"); }

std::uint64_t mix(const crypto::SipKey& key, std::uint64_t plain) noexcept {
  std::array<std::uint8_t, 8> bytes;
  std::memcpy(bytes.data(), &plain, bytes.size());
  return crypto::siphash13(key, bytes);
}

}  // namespace portable_cache_internal

runtime::Task<InitLock> InitLockTable::acquire(std::uint64_t hash) {
  auto guard = co_await mutex_.lock();
  InitLock& slot = locks_[hash];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
  co_return slot;
}

// The table's reference and the caller's: nobody else waits for the lock or holds it.
void InitLockTable::remove_if_unused(std::uint64_t hash, const InitLock& lock) {
  auto it = locks_.find(hash);
  if (it != locks_.end() && it->second == lock && lock.use_count() <= 2) locks_.erase(it);
}

runtime::Task<void> InitLockTable::release(std::uint64_t hash, InitLock lock) {
  auto guard = co_await mutex_.lock();
  remove_if_unused(hash, lock);
}

bool InitLockTable::try_release(std::uint64_t hash, const InitLock& lock) {
  std::optional<runtime::MutexGuard> guard = mutex_.try_lock();
  if (!guard) return false;
  remove_if_unused(hash, lock);
  return true;
}

runtime::Task<void> InitLockTable::prune() {
  auto guard = co_await mutex_.lock();
  std::erase_if(locks_, [](const auto& entry) { return entry.second.use_count() < 2; });
}

runtime::Task<std::size_t> InitLockTable::size() {
  auto guard = co_await mutex_.lock();
  co_return locks_.size();
}

}  // namespace zadazi::store
