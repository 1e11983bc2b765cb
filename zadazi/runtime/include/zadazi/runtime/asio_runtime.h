// The threaded runtime: one io_context run by `worker_threads` named threads (2 MiB stacks), plus a blocking
// pool of its own named threads. Timers are the io_context's steady timers.
//
// Shutdown (shutdown() or the destructor) stops the workers, joins every thread and destroys the tasks still
// outstanding, unwinding their frames (guards release, waiters leave their queues). Blocking jobs not yet
// started never run. Never shut down from one of the runtime's own threads, nor while another thread is still
// calling into the runtime; after shutdown, spawned tasks are dropped unstarted and block_on returns false.
#pragma once

#include <zadazi/runtime/error.h>
#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zadazi::runtime {

struct AsioRuntimeOptions {
  std::size_t worker_threads = 2;
  std::string worker_name = "velmora-runtime";
  std::size_t blocking_threads = 4;
  std::string blocking_name = "velmora-blocking";
  std::uint32_t yield_interval = 32;
};

class AsioRuntime final : public Runtime {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<AsioRuntime>, RuntimeError> start(AsioRuntimeOptions options = {});
  ~AsioRuntime() override;
  AsioRuntime(const AsioRuntime&) = delete;
  AsioRuntime& operator=(const AsioRuntime&) = delete;

  Task<void> yield_now() override;
  TaskHandle spawn(Task<void> task) override;
  void spawn_detached(Task<void> task) override;
  Task<void> sleep(Duration d) override;
  Task<void> spawn_blocking(BlockingJob job) override;
  [[nodiscard]] std::uint32_t yield_interval() const override;
  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] boost::asio::any_io_executor executor() override;

  // Runs the task on the runtime and blocks the calling (non-runtime) thread until it ends. True when the
  // task ran to its end; false when it threw, was cancelled or the runtime shut down first.
  bool block_on(Task<void> task);
  template <typename T>
  std::optional<T> block_on(Task<T> task) {
    std::optional<T> out;
    block_on(store_into(std::move(task), out));
    return out;
  }

  // Stops and joins every thread; idempotent.
  void shutdown();

 private:
  struct Impl;
  explicit AsioRuntime(std::unique_ptr<Impl> impl);
  template <typename T>
  static Task<void> store_into(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  std::unique_ptr<Impl> impl_;
};

}  // namespace zadazi::runtime
