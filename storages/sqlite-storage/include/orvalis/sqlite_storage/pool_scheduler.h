// A few named threads that run delayed jobs: the connection pools of every store do their upkeep here
// (closing connections past their idle time-out or lifetime, opening new ones to keep a pool full). One
// process-wide scheduler of two threads is made on first use and never shut down; a store may be given its
// own instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orvalis::sqlite_storage_internal {
class SchedulerCore;
}

namespace orvalis::sqlite_storage {

class PoolScheduler {
 public:
  // Threads are named `name_prefix` followed by their number; null when a thread cannot be started.
  [[nodiscard]] static std::shared_ptr<PoolScheduler> start(std::size_t threads, std::string name_prefix);
  // The process-wide scheduler: two threads named "sqlite-pool-0" and "sqlite-pool-1".
  [[nodiscard]] static std::shared_ptr<PoolScheduler> process_wide();

  // Stops the threads (jobs not yet due never run) and joins them.
  ~PoolScheduler();
  PoolScheduler(const PoolScheduler&) = delete;
  PoolScheduler& operator=(const PoolScheduler&) = delete;

  // Runs `job` on one of the threads once `delay` has passed.
  void schedule_after(std::chrono::steady_clock::duration delay, std::move_only_function<void()> job);
  [[nodiscard]] const std::shared_ptr<sqlite_storage_internal::SchedulerCore>& core() const noexcept { return core_; }

 private:
  struct Threads;
  PoolScheduler(std::shared_ptr<sqlite_storage_internal::SchedulerCore> core, std::unique_ptr<Threads> threads);
  std::shared_ptr<sqlite_storage_internal::SchedulerCore> core_;
  std::unique_ptr<Threads> threads_;
};

}  // namespace orvalis::sqlite_storage
