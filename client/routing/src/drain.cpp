#include "orvalis/routing/drain.h"

#include <zadazi/runtime/timeout.h>

namespace orvalis::client {

using zadazi::runtime::Task;

namespace {

// The work may hold the last reference to the lock's owner, and its frame goes when it ends: the reader is
// released while `owner` still keeps the lock alive.
Task<void> holding(std::shared_ptr<const void> owner, zadazi::runtime::ReadGuard guard, Task<void> work) {
  co_await std::move(work);
  guard.unlock();  // the last reader wakes a waiting teardown
  owner.reset();
}

Task<void> readers_gone(zadazi::runtime::AsyncRwLock& lock) { (void)co_await lock.write(); }

}  // namespace

bool spawn_tracked_task(zadazi::runtime::Runtime& runtime, zadazi::runtime::AsyncRwLock& connection_lock,
                        Task<void> work, std::shared_ptr<const void> owner) {
  auto guard = connection_lock.try_read();
  if (!guard) return false;
  runtime.spawn_detached(holding(std::move(owner), std::move(*guard), std::move(work)));
  return true;
}

Task<void> drain_then_reconnect(DrainSteps steps) {
  (void)co_await steps.flush.wait_settled(steps.runtime, kDrainSettleLimit);
  if (scope_retired(steps.scope)) co_return;
  if (steps.commit_inbound) co_await steps.commit_inbound();
  if (scope_retired(steps.scope)) co_return;
  // A waiting writer closes the lock to new readers (try_read never jumps the queue) until it is served or
  // gives up after the limit.
  (void)co_await zadazi::runtime::runtime_timeout(steps.runtime, kDrainReaderLimit,
                                                  readers_gone(steps.connection_lock));
  if (scope_retired(steps.scope)) co_return;
  if (steps.close_background) steps.close_background();
  if (steps.wake_connection_end) steps.wake_connection_end();
}

}  // namespace orvalis::client
