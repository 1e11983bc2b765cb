#include "orvalis/persistence/flush_scope.h"

#include <platform/log/log.h>
#include <zadazi/runtime/timeout.h>

#include <boost/asio/awaitable.hpp>
#include <limits>

namespace orvalis::persistence {

using zadazi::runtime::Duration;
using zadazi::runtime::Task;

FlushScope::Hold& FlushScope::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    scope_ = std::move(o.scope_);
  }
  return *this;
}

void FlushScope::Hold::release() noexcept {
  if (!scope_) return;
  auto scope = std::move(scope_);
  scope->finish();
}

std::optional<FlushScope::Hold> FlushScope::try_hold() {
  std::uint64_t current = state_.load();
  do {
    // Admission is a compare-and-swap on the word that holds the closed bit, so that no unit slips in once
    // the close is visible.
    if ((current & 1) != 0 || current >= std::numeric_limits<std::uint64_t>::max() - 2) return std::nullopt;
  } while (!state_.compare_exchange_weak(current, current + 2));
  return Hold(shared_from_this());
}

bool FlushScope::spawn_tracked(zadazi::runtime::Runtime& runtime, Task<void> task) {
  auto hold = try_hold();
  if (!hold) return false;
  runtime.spawn_detached(tracked(std::move(*hold), std::move(task)));
  return true;
}

// The unit is released however the task ends (a failure, or the runtime's shutdown).
Task<void> FlushScope::tracked(Hold hold, Task<void> task) {
  co_await std::move(task);
  hold.release();
}

void FlushScope::finish() noexcept {
  if (state_.fetch_sub(2) - 2 < 2) settled_.notify_all();
}

Task<SettleOutcome> FlushScope::wait_settled(zadazi::runtime::Runtime& runtime, Duration timeout) {
  const Duration start = runtime.now();
  const Duration deadline = timeout > Duration::max() - start ? Duration::max() : start + timeout;
  for (;;) {
    auto listener = settled_.listen();
    if (state_.load() < 2) co_return SettleOutcome::Settled;
    const Duration now = runtime.now();
    const Duration remaining = deadline > now ? deadline - now : Duration::zero();
    if (remaining != Duration::zero()) {
      auto wait = listener.wait();
      auto raced = zadazi::runtime::runtime_timeout(runtime, remaining, std::move(wait));
      if (co_await std::move(raced)) continue;
    }
    platform::log::warn("orvalis::flush_scope", "FlushScope timed out with {} pending task(s)", state_.load() / 2);
    co_return SettleOutcome::TimedOut;
  }
}

}  // namespace orvalis::persistence
