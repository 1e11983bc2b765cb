// The queue behind PoolScheduler. Its threads own a reference to it, and jobs that re-arm themselves reach
// it through a weak reference, so that no job ever keeps the scheduler's threads from being joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace orvalis::sqlite_storage_internal {

class SchedulerCore {
 public:
  using Clock = std::chrono::steady_clock;

  void schedule_at(Clock::time_point when, std::move_only_function<void()> job);
  // Runs due jobs until stop(); the body of every scheduler thread.
  void run();
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::move_only_function<void()>> jobs_;
  bool stopped_ = false;
};

}  // namespace orvalis::sqlite_storage_internal
