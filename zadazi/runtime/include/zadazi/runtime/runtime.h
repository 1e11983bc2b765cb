// The async runtime interface: every spawn, timer and blocking job of the system goes through it, so that
// tests can swap in a virtual clock (test_runtime.h) for the threaded runtime (asio_runtime.h).
//
// Tasks are `boost::asio::awaitable<T>` coroutines. A spawned task runs on its own strand: its segments never
// overlap, and cancelling it (TaskHandle::abort, dropping an armed handle) is delivered on that strand. A
// cancelled task stops at its next await point: the awaited operation ends with
// `boost::asio::error::operation_aborted`, which unwinds the task; the runtime swallows it. An exception
// that escapes a task ends that task only. Coroutines started on the runtime's executor by other means
// (co_spawn) must run on a strand of it to be cancelled safely.
//
// The seven operations keep this slot order (adapters such as HookedRuntime forward or wrap each slot):
//   0 yield_now       3 sleep              5 yield_interval
//   1 spawn           4 spawn_blocking     6 now
//   2 spawn_detached
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zadazi::runtime_internal {
struct TaskControl;
}

namespace zadazi::runtime {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

using Duration = std::chrono::nanoseconds;
// Monotonic time since an arbitrary, fixed origin of the runtime's clock.
using TimePoint = std::chrono::nanoseconds;

// A job for the blocking pool: runs once, on a thread that may block.
using BlockingJob = std::move_only_function<void()>;

// A duration given as whole seconds and nanoseconds; saturates instead of overflowing. Nanoseconds of a
// second or more carry into the seconds.
[[nodiscard]] Duration duration_from(std::uint64_t seconds, std::uint32_t nanos) noexcept;

// What Runtime::spawn returns. Armed until abort() or detach(); dropping an armed handle cancels the task.
// abort() and detach() on a spent handle do nothing. Thread-safe.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<runtime_internal::TaskControl> control) noexcept;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  ~TaskHandle();

  // Cancels the task (at its next await point) if the handle is still armed; the handle becomes spent.
  void abort() noexcept;
  // Lets the task run on unowned; the handle becomes spent.
  void detach() noexcept;
  [[nodiscard]] bool armed() const noexcept;
  // True once the task has ended, however it ended (false for a default-constructed handle).
  [[nodiscard]] bool finished() const noexcept;

 private:
  std::shared_ptr<runtime_internal::TaskControl> control_;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // 0: a point where long loops give other tasks a turn; resumes on a later turn of the scheduler.
  virtual Task<void> yield_now() = 0;
  // 1: starts the task on its own strand; the handle can cancel it.
  virtual TaskHandle spawn(Task<void> task) = 0;
  // 2: starts the task; nothing can cancel it but the runtime's shutdown.
  virtual void spawn_detached(Task<void> task) = 0;
  // 3: completes once `d` has passed on this runtime's clock (counted from the first await). Cancellable.
  virtual Task<void> sleep(Duration d) = 0;
  // 4: on its first await hands the job to the blocking pool; completes when the job has ended, whether it
  //    returned or threw (the exception is dropped). Use run_blocking (blocking.h) to get a value back. A
  //    started job is never interrupted: a task cancelled meanwhile stops at its next await after the job.
  virtual Task<void> spawn_blocking(BlockingJob job) = 0;
  // 5: frames of one received chunk after which the message loop yields (0: never).
  [[nodiscard]] virtual std::uint32_t yield_interval() const = 0;
  // 6: the runtime's monotonic clock.
  [[nodiscard]] virtual TimePoint now() const = 0;

  // Not a client slot: the executor on which I/O objects of this runtime are made.
  [[nodiscard]] virtual boost::asio::any_io_executor executor() = 0;
};

}  // namespace zadazi::runtime
