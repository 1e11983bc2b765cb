#include <zadazi/runtime/hooked_runtime.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace zadazi::runtime {

namespace asio = boost::asio;

namespace {

// The hook entered on this thread, so that a segment resumed inline inside another segment of the same
// hook does not enter twice.
thread_local const TaskContextHook* g_entered = nullptr;

class Entered {
 public:
  explicit Entered(TaskContextHook& hook) : hook_(hook), outer_(g_entered) {
    g_entered = &hook_;
    hook_.enter();
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  ~Entered() {
    hook_.exit();
    g_entered = outer_;
  }

 private:
  TaskContextHook& hook_;
  const TaskContextHook* outer_;
};

template <typename F>
struct Segment {
  std::shared_ptr<TaskContextHook> hook;
  F f;
  void operator()() {
    if (g_entered == hook.get()) {
      std::move(f)();
      return;
    }
    Entered entered(*hook);
    std::move(f)();
  }
};

// An executor that runs every function it is given - each resumption of a coroutine bound to it - between
// the hook's enter() and exit().
class HookedExecutor {
 public:
  HookedExecutor(asio::any_io_executor inner, std::shared_ptr<TaskContextHook> hook) noexcept
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return asio::query(inner_, asio::execution::blocking);
  }

  HookedExecutor require(asio::execution::blocking_t::never_t p) const { return {asio::require(inner_, p), hook_}; }
  HookedExecutor prefer(asio::execution::blocking_t::possibly_t p) const { return {asio::prefer(inner_, p), hook_}; }
  HookedExecutor prefer(asio::execution::outstanding_work_t::tracked_t p) const {
    return {asio::prefer(inner_, p), hook_};
  }
  HookedExecutor prefer(asio::execution::outstanding_work_t::untracked_t p) const {
    return {asio::prefer(inner_, p), hook_};
  }
  HookedExecutor prefer(asio::execution::relationship_t::fork_t p) const { return {asio::prefer(inner_, p), hook_}; }
  HookedExecutor prefer(asio::execution::relationship_t::continuation_t p) const {
    return {asio::prefer(inner_, p), hook_};
  }

  template <typename F>
  void execute(F&& f) const {
    inner_.execute(Segment<std::decay_t<F>>{hook_, std::forward<F>(f)});
  }

  friend bool operator==(const HookedExecutor& a, const HookedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.hook_ == b.hook_;
  }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<TaskContextHook> hook_;
};

static_assert(asio::execution::is_executor<HookedExecutor>::value);

Task<void> run_hooked(Task<void> task, std::shared_ptr<TaskContextHook> hook) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(HookedExecutor(ex, std::move(hook)), std::move(task), asio::use_awaitable);
}

}  // namespace

HookedRuntime::HookedRuntime(std::shared_ptr<Runtime> inner, std::shared_ptr<TaskContextHook> hook)
    : inner_(std::move(inner)), hook_(std::move(hook)) {}

Task<void> HookedRuntime::wrap(Task<void> task) const { return run_hooked(std::move(task), hook_); }

Task<void> HookedRuntime::yield_now() { return inner_->yield_now(); }

TaskHandle HookedRuntime::spawn(Task<void> task) { return inner_->spawn(wrap(std::move(task))); }

void HookedRuntime::spawn_detached(Task<void> task) { inner_->spawn_detached(wrap(std::move(task))); }

Task<void> HookedRuntime::sleep(Duration d) { return inner_->sleep(d); }

Task<void> HookedRuntime::spawn_blocking(BlockingJob job) {
  return inner_->spawn_blocking([hook = hook_, job = std::move(job)]() mutable {
    Entered entered(*hook);
    job();
  });
}

std::uint32_t HookedRuntime::yield_interval() const { return inner_->yield_interval(); }

TimePoint HookedRuntime::now() const { return inner_->now(); }

asio::any_io_executor HookedRuntime::executor() { return inner_->executor(); }

}  // namespace zadazi::runtime
