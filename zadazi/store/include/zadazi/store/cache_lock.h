// The lock kind of the caches: held across no awaits by the fast paths, which only ever try it once and
// answer at once when it is held. The asynchronous acquire belongs to the cache's async operations.
#pragma once

#include <mutex>

namespace zadazi::store {

class CacheLock {
 public:
  [[nodiscard]] bool try_lock() noexcept { return mutex_.try_lock(); }
  // Blocking acquire for threads that may wait (never used by the fast paths).
  void lock() { mutex_.lock(); }
  // Wakes one waiting acquirer.
  void unlock() noexcept { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace zadazi::store
