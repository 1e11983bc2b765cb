#include <zadazi/runtime/semaphore.h>

namespace zadazi::runtime {

namespace {
// A writer takes every permit, a reader one; far more than concurrent readers can ever be.
constexpr std::size_t kReaderPermits = std::size_t{1} << 30;
}  // namespace

AsyncMutex::AsyncMutex() : sem_(1) {}
AsyncMutex::~AsyncMutex() = default;

Task<MutexGuard> AsyncMutex::lock() {
  // The free case skips the semaphore's own coroutine frame.
  if (auto free = sem_.try_acquire(1)) co_return MutexGuard(std::move(*free));
  auto permit = co_await sem_.acquire(1);
  co_return MutexGuard(std::move(*permit));
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  auto permit = sem_.try_acquire(1);
  if (!permit) return std::nullopt;
  return MutexGuard(std::move(*permit));
}

bool AsyncMutex::is_locked() const { return sem_.available() == 0; }

AsyncRwLock::AsyncRwLock() : sem_(kReaderPermits) {}
AsyncRwLock::~AsyncRwLock() = default;

Task<ReadGuard> AsyncRwLock::read() {
  if (auto free = sem_.try_acquire(1)) co_return ReadGuard(std::move(*free));
  auto permit = co_await sem_.acquire(1);
  co_return ReadGuard(std::move(*permit));
}

Task<WriteGuard> AsyncRwLock::write() {
  if (auto free = sem_.try_acquire(kReaderPermits)) co_return WriteGuard(std::move(*free));
  auto permit = co_await sem_.acquire(kReaderPermits);
  co_return WriteGuard(std::move(*permit));
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
  auto permit = sem_.try_acquire(1);
  if (!permit) return std::nullopt;
  return ReadGuard(std::move(*permit));
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
  auto permit = sem_.try_acquire(kReaderPermits);
  if (!permit) return std::nullopt;
  return WriteGuard(std::move(*permit));
}

}  // namespace zadazi::runtime
