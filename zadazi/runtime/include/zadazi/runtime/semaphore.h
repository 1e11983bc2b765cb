// FIFO-fair async semaphore, and the mutex and read-write lock built on it.
//
// Fairness: waiters are served strictly in arrival order; a waiter that cannot be served yet (it wants more
// permits than are free) holds back everyone behind it, and try_* never jumps a non-empty queue.
// Cancellation: a waiter cancelled while queued leaves the queue without a trace (and the waiters behind
// it are served if they now can); a waiter granted its permits but cancelled before it resumed hands them
// straight on; a task destroyed at shutdown while queued or granted does the same. A cancelled wait ends
// the awaiting task with operation_aborted; no permit is ever lost.
// Permits and guards release on destruction; they must not outlive the object they came from.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace zadazi::runtime_internal {
class SemaphoreCore;
}

namespace zadazi::runtime {

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(runtime_internal::SemaphoreCore* core, std::size_t count) noexcept : core_(core), count_(count) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  [[nodiscard]] std::size_t count() const noexcept { return count_; }
  // Gives the permits back now.
  void release() noexcept;
  // Keeps the permits out of the semaphore for good.
  void forget() noexcept;

 private:
  runtime_internal::SemaphoreCore* core_ = nullptr;
  std::size_t count_ = 0;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for `n` permits; none once the semaphore is closed.
  Task<std::optional<SemaphorePermit>> acquire(std::size_t n = 1);
  // Waits for every permit the semaphore holds in total (made with, added, less those forgotten), counted
  // when it is granted: permits added or forgotten while it waits count.
  Task<std::optional<SemaphorePermit>> acquire_all();
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  [[nodiscard]] std::size_t available() const;
  [[nodiscard]] std::size_t total() const;
  // Waiters queued now (for diagnostics and tests).
  [[nodiscard]] std::size_t queued() const;
  // Fails every waiter and every later acquire; permits held stay valid.
  void close();
  [[nodiscard]] bool is_closed() const;

 private:
  std::shared_ptr<runtime_internal::SemaphoreCore> core_;
};

class MutexGuard {
 public:
  MutexGuard() = default;
  explicit MutexGuard(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
  [[nodiscard]] bool owns_lock() const noexcept { return permit_.count() != 0; }
  explicit operator bool() const noexcept { return owns_lock(); }
  void unlock() noexcept { permit_.release(); }

 private:
  SemaphorePermit permit_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<MutexGuard> lock();
  [[nodiscard]] std::optional<MutexGuard> try_lock();
  [[nodiscard]] bool is_locked() const;
  [[nodiscard]] std::size_t queued() const { return sem_.queued(); }

 private:
  AsyncSemaphore sem_;
};

class ReadGuard {
 public:
  ReadGuard() = default;
  explicit ReadGuard(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
  [[nodiscard]] bool owns_lock() const noexcept { return permit_.count() != 0; }
  void unlock() noexcept { permit_.release(); }

 private:
  SemaphorePermit permit_;
};

class WriteGuard {
 public:
  WriteGuard() = default;
  explicit WriteGuard(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
  [[nodiscard]] bool owns_lock() const noexcept { return permit_.count() != 0; }
  void unlock() noexcept { permit_.release(); }

 private:
  SemaphorePermit permit_;
};

// Many readers or one writer. FIFO: a queued writer holds back readers that come after it, so writers are
// never starved; readers queued together behind a writer are let in together when it leaves.
class AsyncRwLock {
 public:
  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  [[nodiscard]] std::optional<ReadGuard> try_read();
  [[nodiscard]] std::optional<WriteGuard> try_write();
  [[nodiscard]] std::size_t queued() const { return sem_.queued(); }

 private:
  AsyncSemaphore sem_;
};

}  // namespace zadazi::runtime
