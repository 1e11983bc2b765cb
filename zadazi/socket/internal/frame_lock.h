// The lock around one seal or one open. It is taken once per frame in each direction and almost never
// contended, so the free case must cost next to nothing: one atomic exchange to take it and one to give it
// back, where std::mutex goes through pthread's type dispatch both ways. A contended lock sleeps on the
// futex (atomic wait) rather than spinning, since a seal under the lock can take a while.
#pragma once

#include <atomic>
#include <cstdint>

namespace zadazi::socket {

class FrameLock {
 public:
  FrameLock() = default;
  FrameLock(const FrameLock&) = delete;
  FrameLock& operator=(const FrameLock&) = delete;

  void lock() noexcept {
    uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_contended(seen);
  }
  [[nodiscard]] bool try_lock() noexcept {
    uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) wake_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kContended = 2;  // held, and someone may sleep on it

  // Out of line, so that the free paths stay small enough to be inlined.
  [[gnu::noinline]] void wake_one() noexcept { state_.notify_one(); }
  [[gnu::noinline]] void lock_contended(uint32_t seen) noexcept {
    // Whoever takes the lock from here on marks it contended, so that its unlock wakes the next sleeper.
    if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace zadazi::socket
