#include <zadazi/runtime/test_runtime.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <utility>

#include "internal/park.h"
#include "internal/spawn.h"

namespace zadazi::runtime_internal {

// Timers of the virtual clock, fired in (deadline, arming order).
class VirtualTimers final : public WaitOwner {
 public:
  runtime::TimePoint now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  runtime::Task<void> sleep(runtime::Duration d) {
    auto self = std::static_pointer_cast<VirtualTimers>(shared_from_this());
    auto w = std::make_shared<Waiter>(self);
    w->tag = d.count();  // relative until armed
    ParkScope scope(w);
    co_await park(w);
  }

  // Fires every timer due at or before `limit`, in order, one deadline at a time. Returns the deadline
  // fired, or nothing when no timer is due.
  std::optional<runtime::TimePoint> fire_next(runtime::TimePoint limit) {
    WakeList wake;
    std::optional<runtime::TimePoint> fired;
    {
      std::lock_guard lock(mu_);
      if (timers_.empty()) return std::nullopt;
      const runtime::TimePoint due(timers_.begin()->first.first);
      if (due > limit) return std::nullopt;
      now_ = std::max(now_, due);
      while (!timers_.empty() && runtime::TimePoint(timers_.begin()->first.first) == due) {
        Waiter* w = timers_.begin()->second;
        timers_.erase(timers_.begin());
        w->state = Waiter::State::Queued;  // taken out above
        w->list = nullptr;
        grant(*w, true, wake);
      }
      fired = due;
    }
    wake.wake_all();
    return fired;
  }

  std::optional<runtime::TimePoint> next_deadline() const {
    std::lock_guard lock(mu_);
    if (timers_.empty()) return std::nullopt;
    return runtime::TimePoint(timers_.begin()->first.first);
  }

  void set_now(runtime::TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = std::max(now_, t);
  }

  std::size_t armed() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  using Key = std::pair<std::int64_t, std::uint64_t>;

  void enqueue_locked(Waiter& w, WakeList& wake) override {
    const auto d = w.tag;
    if (d <= 0) {
      grant(w, true, wake);
      return;
    }
    const auto max = std::numeric_limits<std::int64_t>::max();
    w.tag = now_.count() > max - d ? max : now_.count() + d;
    w.amount = next_seq_++;
    timers_.emplace(Key{w.tag, w.amount}, &w);
    w.state = Waiter::State::Queued;
  }

  void remove_locked(Waiter& w, WakeList&) override { timers_.erase(Key{w.tag, w.amount}); }

  // A timer that has fired stays fired, like an io_context timer whose handler is already queued: a
  // cancellation that comes after it lets the sleep end normally, and the task stops at its next await. So a
  // race whose work and timer fall due together is won by the work, whichever timer was armed first.
  bool revoke(Waiter&) override { return false; }

  runtime::TimePoint now_{0};
  std::uint64_t next_seq_ = 0;
  std::multimap<Key, Waiter*> timers_;
};

}  // namespace zadazi::runtime_internal

namespace zadazi::runtime {

namespace asio = boost::asio;

struct TestRuntime::Impl {
  explicit Impl(std::uint32_t interval) : yield_interval(interval) {}
  const std::uint32_t yield_interval;
  // The timers outlive the context: tasks destroyed with it leave the timer queue on their way out.
  std::shared_ptr<runtime_internal::VirtualTimers> timers = std::make_shared<runtime_internal::VirtualTimers>();
  asio::io_context io{1};
};

TestRuntime::TestRuntime(std::uint32_t yield_interval) : impl_(std::make_unique<Impl>(yield_interval)) {}
TestRuntime::~TestRuntime() = default;

Task<void> TestRuntime::yield_now() { return runtime_internal::yield_turn(); }

TaskHandle TestRuntime::spawn(Task<void> task) {
  return runtime_internal::spawn_on(asio::make_strand(impl_->io), std::move(task));
}

void TestRuntime::spawn_detached(Task<void> task) {
  runtime_internal::spawn_detached_on(asio::make_strand(impl_->io), std::move(task));
}

Task<void> TestRuntime::sleep(Duration d) { return impl_->timers->sleep(d); }

Task<void> TestRuntime::spawn_blocking(BlockingJob job) {
  return runtime_internal::run_on_pool(impl_->io.get_executor(), std::move(job));
}

std::uint32_t TestRuntime::yield_interval() const { return impl_->yield_interval; }

TimePoint TestRuntime::now() const { return impl_->timers->now(); }

asio::any_io_executor TestRuntime::executor() { return impl_->io.get_executor(); }

std::size_t TestRuntime::run_until_idle() {
  std::size_t total = 0;
  for (;;) {
    impl_->io.restart();
    const std::size_t n = impl_->io.poll();
    total += n;
    if (n == 0) return total;
  }
}

void TestRuntime::advance(Duration d) {
  run_until_idle();
  // Saturates: a test may advance by Duration::max() to run every timer out.
  const auto max = TimePoint::max();
  const TimePoint target = d <= Duration::zero() ? now() : (now() > max - d ? max : now() + d);
  while (impl_->timers->fire_next(target)) run_until_idle();
  impl_->timers->set_now(target);
  run_until_idle();
}

bool TestRuntime::advance_to_next_timer() {
  run_until_idle();
  const auto next = impl_->timers->next_deadline();
  if (!next) return false;
  impl_->timers->fire_next(*next);
  run_until_idle();
  return true;
}

std::size_t TestRuntime::armed_timers() const { return impl_->timers->armed(); }

bool TestRuntime::run(Task<void> task) {
  auto done = std::make_shared<bool>(false);
  spawn_detached([](Task<void> t, std::shared_ptr<bool> flag) -> Task<void> {
    co_await std::move(t);
    *flag = true;
  }(std::move(task), done));
  run_until_idle();
  return *done;
}

}  // namespace zadazi::runtime
