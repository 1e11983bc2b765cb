#include "orvalis/sqlite_storage/pool_scheduler.h"

#include <zadazi/runtime/named_thread.h>

#include <utility>
#include <vector>

#include "internal/scheduler_core.h"

namespace orvalis::sqlite_storage_internal {

void SchedulerCore::schedule_at(Clock::time_point when, std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    jobs_.emplace(when, std::move(job));
  }
  cv_.notify_one();
}

void SchedulerCore::run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (jobs_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto due = jobs_.begin()->first;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    auto job = std::move(jobs_.begin()->second);
    jobs_.erase(jobs_.begin());
    lock.unlock();
    job();
    // The job's captures go before the lock is taken again: they may hold a pool whose last reference this is.
    job = nullptr;
    lock.lock();
  }
}

void SchedulerCore::stop() {
  std::multimap<Clock::time_point, std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
}

}  // namespace orvalis::sqlite_storage_internal

namespace orvalis::sqlite_storage {

struct PoolScheduler::Threads {
  std::vector<zadazi::runtime::NamedThread> threads;
};

PoolScheduler::PoolScheduler(std::shared_ptr<sqlite_storage_internal::SchedulerCore> core,
                             std::unique_ptr<Threads> threads)
    : core_(std::move(core)), threads_(std::move(threads)) {}

std::shared_ptr<PoolScheduler> PoolScheduler::start(std::size_t threads, std::string name_prefix) {
  auto core = std::make_shared<sqlite_storage_internal::SchedulerCore>();
  auto pool = std::make_unique<Threads>();
  for (std::size_t i = 0; i < threads; ++i) {
    auto thread =
        zadazi::runtime::NamedThread::spawn(name_prefix + std::to_string(i), [core] { core->run(); });
    if (!thread) {
      core->stop();
      return nullptr;
    }
    pool->threads.push_back(std::move(*thread));
  }
  return std::shared_ptr<PoolScheduler>(new PoolScheduler(std::move(core), std::move(pool)));
}

std::shared_ptr<PoolScheduler> PoolScheduler::process_wide() {
  // Never shut down: pools of stores that outlive main() may still hold it.
  static auto* const scheduler = new std::shared_ptr<PoolScheduler>(start(2, "sqlite-pool-"));
  return *scheduler;
}

PoolScheduler::~PoolScheduler() {
  core_->stop();
  threads_.reset();  // joins
}

void PoolScheduler::schedule_after(std::chrono::steady_clock::duration delay, std::move_only_function<void()> job) {
  core_->schedule_at(std::chrono::steady_clock::now() + delay, std::move(job));
}

}  // namespace orvalis::sqlite_storage
