// What both runtimes share: tasks on their own strands with cancellable handles, yielding, blocking jobs.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <mutex>

namespace zadazi::runtime_internal {

struct TaskControl {
  explicit TaskControl(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
  const boost::asio::any_io_executor executor;  // the task's strand
  boost::asio::cancellation_signal signal;      // emitted on the strand only
  std::mutex mu;
  bool armed = true;
  std::atomic<bool> finished{false};
};

// Starts the task on `strand`.
runtime::TaskHandle spawn_on(const boost::asio::any_io_executor& strand, runtime::Task<void> task);
void spawn_detached_on(const boost::asio::any_io_executor& strand, runtime::Task<void> task);
// Resumes the calling coroutine on a later turn of its executor.
runtime::Task<void> yield_turn();
// Runs the job on `pool`, then resumes the calling coroutine on its own executor. Exceptions of the job are
// dropped.
runtime::Task<void> run_on_pool(boost::asio::any_io_executor pool, runtime::BlockingJob job);

}  // namespace zadazi::runtime_internal
