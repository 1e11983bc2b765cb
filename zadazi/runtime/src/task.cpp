#include <zadazi/runtime/runtime.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>

#include "internal/spawn.h"

namespace zadazi::runtime {

namespace asio = boost::asio;
using runtime_internal::TaskControl;

Duration duration_from(std::uint64_t seconds, std::uint32_t nanos) noexcept {
  constexpr auto kMax = std::numeric_limits<Duration::rep>::max();
  seconds += nanos / 1'000'000'000u;
  nanos %= 1'000'000'000u;
  if (seconds > static_cast<std::uint64_t>(kMax / 1'000'000'000)) return Duration(kMax);
  const auto whole = static_cast<Duration::rep>(seconds) * 1'000'000'000;
  if (whole > kMax - static_cast<Duration::rep>(nanos)) return Duration(kMax);
  return Duration(whole + nanos);
}

TaskHandle::TaskHandle(std::shared_ptr<TaskControl> control) noexcept : control_(std::move(control)) {}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    abort();
    control_ = std::move(other.control_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { abort(); }

void TaskHandle::abort() noexcept {
  auto control = control_;
  if (!control) return;
  {
    std::lock_guard lock(control->mu);
    if (!std::exchange(control->armed, false)) return;
  }
  if (control->finished.load(std::memory_order_acquire)) return;
  // The signal belongs to the task's strand: emit it there.
  auto ex = control->executor;
  asio::post(ex, [control = std::move(control)] { control->signal.emit(asio::cancellation_type::terminal); });
}

void TaskHandle::detach() noexcept {
  if (!control_) return;
  std::lock_guard lock(control_->mu);
  control_->armed = false;
}

bool TaskHandle::armed() const noexcept {
  if (!control_) return false;
  std::lock_guard lock(control_->mu);
  return control_->armed;
}

bool TaskHandle::finished() const noexcept { return control_ && control_->finished.load(std::memory_order_acquire); }

}  // namespace zadazi::runtime

namespace zadazi::runtime_internal {

namespace asio = boost::asio;

runtime::TaskHandle spawn_on(const asio::any_io_executor& strand, runtime::Task<void> task) {
  auto control = std::make_shared<TaskControl>(strand);
  auto slot = control->signal.slot();
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(slot, [control](std::exception_ptr) {
                   control->finished.store(true, std::memory_order_release);
                 }));
  return runtime::TaskHandle(std::move(control));
}

void spawn_detached_on(const asio::any_io_executor& strand, runtime::Task<void> task) {
  asio::co_spawn(strand, std::move(task), asio::detached);
}

// The posting awaitable itself, not a coroutine around it: one frame less per turn.
runtime::Task<void> yield_turn() { return asio::post(asio::use_awaitable); }

namespace {

struct PoolInit {
  template <typename Handler>
  void operator()(Handler&& handler, const asio::any_io_executor& pool, runtime::BlockingJob job) const {
    asio::post(pool, [job = std::move(job), h = std::forward<Handler>(handler)]() mutable {
      try {
        job();
      } catch (...) {
        // A failing job stays inside its job: the waiting side learns of it through its own channel.
      }
      job = nullptr;
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, std::move(h));
    });
  }
};

}  // namespace

runtime::Task<void> run_on_pool(asio::any_io_executor pool, runtime::BlockingJob job) {
  // Named, not a temporary inside the co_await (g++ 12 destroys such temporaries twice).
  const PoolInit init;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable, pool,
                                                                        std::move(job));
}

}  // namespace zadazi::runtime_internal
