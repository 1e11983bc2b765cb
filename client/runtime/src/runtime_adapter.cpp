#include "orvalis/runtime_impl/runtime_adapter.h"

#include <utility>

namespace orvalis::runtime_impl {

namespace rt = zadazi::runtime;

RuntimeAdapter::RuntimeAdapter(std::shared_ptr<rt::Runtime> runtime) noexcept : runtime_(std::move(runtime)) {}

// Completing without suspending keeps the caller on its turn: awaiting it costs no trip through the
// scheduler.
rt::Task<void> RuntimeAdapter::yield_now() { co_return; }

rt::TaskHandle RuntimeAdapter::spawn(rt::Task<void> task) { return runtime_->spawn(std::move(task)); }

void RuntimeAdapter::spawn_detached(rt::Task<void> task) { runtime_->spawn_detached(std::move(task)); }

rt::Task<void> RuntimeAdapter::sleep(rt::Duration d) { return runtime_->sleep(d); }

rt::Task<void> RuntimeAdapter::spawn_blocking(rt::BlockingJob job) { return runtime_->spawn_blocking(std::move(job)); }

std::uint32_t RuntimeAdapter::yield_interval() const { return runtime_->yield_interval(); }

rt::TimePoint RuntimeAdapter::now() const { return runtime_->now(); }

boost::asio::any_io_executor RuntimeAdapter::executor() { return runtime_->executor(); }

std::shared_ptr<rt::Runtime> make_runtime_adapter(std::shared_ptr<rt::Runtime> runtime) {
  return std::make_shared<RuntimeAdapter>(std::move(runtime));
}

}  // namespace orvalis::runtime_impl
