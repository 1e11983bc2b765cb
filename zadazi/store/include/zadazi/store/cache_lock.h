// The lock kind of the caches: the runtime's asynchronous mutex, which the cache's asynchronous operations
// acquire by awaiting (`async_mutex().lock()`), and which the fast paths only ever try once, answering at
// once when it is held. Releasing it wakes one waiting acquirer.
#pragma once

#include <thread>

#include "zadazi/runtime/semaphore.h"

namespace zadazi::store {

class CacheLock {
 public:
  // One attempt; never waits. The guard is kept here until `unlock`, by the one holder.
  [[nodiscard]] bool try_lock() noexcept {
    auto guard = mutex_.try_lock();
    if (!guard) return false;
    held_ = std::move(*guard);
    return true;
  }
  // Blocking acquire for threads outside the runtime (tests, shutdown); never used by the fast paths.
  void lock() {
    while (!try_lock()) std::this_thread::yield();
  }
  void unlock() noexcept { runtime::MutexGuard(std::move(held_)).unlock(); }
  // Waits in the lock's FIFO queue; the guard is kept here until `unlock`.
  [[nodiscard]] runtime::Task<void> lock_async() { held_ = co_await mutex_.lock(); }

  [[nodiscard]] runtime::AsyncMutex& async_mutex() noexcept { return mutex_; }

 private:
  runtime::AsyncMutex mutex_;
  runtime::MutexGuard held_;
};

}  // namespace zadazi::store
