#include "orvalis/requests/notification_scope.h"

namespace orvalis::client {

bool NotificationScope::retire() noexcept {
  if (retired_.exchange(true, std::memory_order_acq_rel)) return false;
  event_.notify_all();
  return true;
}

zadazi::runtime::Task<void> wait_retired(ScopeRef scope) {
  if (!scope) {
    // Nothing can retire an absent scope: park until the race cancels us.
    zadazi::runtime::Event never;
    auto listener = never.listen();
    co_await listener.wait();
    co_return;
  }
  // Listen before testing the flag, so a retirement in between is not missed.
  auto listener = scope->listen();
  if (scope->is_retired()) co_return;
  co_await listener.wait();
}

ScopeRef ScopeSlot::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

ScopeRef ScopeSlot::install_fresh() {
  auto fresh = std::make_shared<NotificationScope>();
  ScopeRef old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(current_, fresh);
  }
  if (old) old->retire();
  return fresh;
}

void ScopeSlot::retire_current() {
  ScopeRef old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(current_);
  }
  if (old) old->retire();
}

namespace {
zadazi::runtime::Task<bool> finish(zadazi::runtime::Task<void> work) {
  co_await std::move(work);
  co_return true;
}
}  // namespace

zadazi::runtime::Task<bool> run_in_scope(ScopeRef scope, std::uint64_t generation,
                                         std::shared_ptr<const std::atomic<std::uint64_t>> current,
                                         zadazi::runtime::Task<void> work) {
  auto out = co_await run_in_scope<bool>(std::move(scope), generation, std::move(current), finish(std::move(work)));
  co_return out.has_value();
}

}  // namespace orvalis::client
