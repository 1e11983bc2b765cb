#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/named_thread.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <vector>

#include "internal/spawn.h"
#include "zadazi/base/try.h"

namespace zadazi::runtime {

namespace asio = boost::asio;

struct AsioRuntime::Impl {
  AsioRuntimeOptions options;
  // Destroyed in reverse: the pool's queued jobs (which may own task frames) go before the main context.
  std::optional<asio::io_context> io;
  std::optional<asio::io_context> pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> pool_work;
  std::vector<NamedThread> workers;
  std::vector<NamedThread> pool_threads;
  std::mutex shutdown_mu;
  std::atomic<bool> stopped{false};

  asio::any_io_executor strand() { return asio::make_strand(*io); }
};

std::expected<std::shared_ptr<AsioRuntime>, RuntimeError> AsioRuntime::start(AsioRuntimeOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const auto workers = std::max<std::size_t>(impl->options.worker_threads, 1);
  const auto pool_size = std::max<std::size_t>(impl->options.blocking_threads, 1);
  impl->io.emplace(static_cast<int>(workers));
  impl->pool.emplace(static_cast<int>(pool_size));
  impl->io_work.emplace(impl->io->get_executor());
  impl->pool_work.emplace(impl->pool->get_executor());
  std::shared_ptr<AsioRuntime> rt(new AsioRuntime(std::move(impl)));
  Impl& im = *rt->impl_;
  for (std::size_t i = 0; i < workers; ++i) {
    TRY_ASSIGN(t, NamedThread::spawn(im.options.worker_name,
                                     [&io = *im.io] { io.run(); }));  // the destructor stops and joins what started
    im.workers.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < pool_size; ++i) {
    TRY_ASSIGN(t, NamedThread::spawn(im.options.blocking_name, [&pool = *im.pool] { pool.run(); }));
    im.pool_threads.push_back(std::move(t));
  }
  return rt;
}

AsioRuntime::AsioRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsioRuntime::~AsioRuntime() { shutdown(); }

void AsioRuntime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mu);
  if (impl_->stopped.exchange(true)) return;
  impl_->io_work.reset();
  impl_->io->stop();
  for (auto& t : impl_->workers) t.join();
  impl_->pool_work.reset();
  impl_->pool->stop();
  for (auto& t : impl_->pool_threads) t.join();
  // Outstanding tasks unwind here: first those waiting for a blocking job, then all others.
  impl_->pool.reset();
  impl_->io.reset();
}

Task<void> AsioRuntime::yield_now() { return runtime_internal::yield_turn(); }

TaskHandle AsioRuntime::spawn(Task<void> task) {
  if (impl_->stopped) return TaskHandle();  // after shutdown the task is dropped unstarted
  return runtime_internal::spawn_on(impl_->strand(), std::move(task));
}

void AsioRuntime::spawn_detached(Task<void> task) {
  if (impl_->stopped) return;
  runtime_internal::spawn_detached_on(impl_->strand(), std::move(task));
}

Task<void> AsioRuntime::sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {
// After shutdown the pool is gone: the job is dropped unrun, which a run_blocking caller sees as a failure.
Task<void> dropped_job(BlockingJob job) {
  job = nullptr;
  co_return;
}
}  // namespace

Task<void> AsioRuntime::spawn_blocking(BlockingJob job) {
  if (impl_->stopped || !impl_->pool) return dropped_job(std::move(job));
  return runtime_internal::run_on_pool(impl_->pool->get_executor(), std::move(job));
}

std::uint32_t AsioRuntime::yield_interval() const { return impl_->options.yield_interval; }

TimePoint AsioRuntime::now() const {
  return std::chrono::duration_cast<TimePoint>(std::chrono::steady_clock::now().time_since_epoch());
}

asio::any_io_executor AsioRuntime::executor() {
  // After shutdown: an empty executor, which I/O objects refuse (bad_executor) instead of touching freed state.
  if (!impl_->io) return {};
  return impl_->io->get_executor();
}

bool AsioRuntime::block_on(Task<void> task) {
  if (impl_->stopped) return false;
  std::promise<bool> done;
  auto result = done.get_future();
  asio::co_spawn(impl_->strand(), std::move(task),
                 [done = std::move(done)](std::exception_ptr e) mutable { done.set_value(e == nullptr); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;  // the runtime shut down and dropped the task
  }
}

}  // namespace zadazi::runtime
