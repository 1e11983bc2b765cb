// What one connection's incoming stanzas may leave behind, bounded before a reconnect: acknowledgement
// tasks hold a reader of the connection lock so that a teardown can wait for them, and an overloaded inbound
// queue is drained (at most 5 s for the queued stanzas, 5 s for the readers) before the client reconnects.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <chrono>
#include <functional>
#include <memory>

#include "orvalis/requests/notification_scope.h"
#include "orvalis/routing/chat_queue.h"

namespace orvalis::client {

inline constexpr std::chrono::seconds kDrainSettleLimit{5};
inline constexpr std::chrono::seconds kDrainReaderLimit{5};

// Runs `work` on the runtime while holding a reader of `connection_lock`; false (nothing started) while the
// lock is closed for a teardown. `owner` keeps the lock alive until its reader is released, for work that
// holds the last reference to the lock's owner.
bool spawn_tracked_task(zadazi::runtime::Runtime& runtime, zadazi::runtime::AsyncRwLock& connection_lock,
                        zadazi::runtime::Task<void> work, std::shared_ptr<const void> owner = {});

struct DrainSteps {
  zadazi::runtime::Runtime& runtime;
  FlushScope& flush;
  ScopeRef scope;  // the connection's, captured when the drain started
  zadazi::runtime::AsyncRwLock& connection_lock;
  std::function<zadazi::runtime::Task<void>()> commit_inbound;  // the inbound drain batch, committed for teardown
  std::function<void()> close_background;                       // the connection's background-task cancellation
  std::function<void()> wake_connection_end;                    // lets the lifecycle reconnect
};

// The drain before a reconnect; every step stops at once when the captured scope has been retired.
zadazi::runtime::Task<void> drain_then_reconnect(DrainSteps steps);

}  // namespace orvalis::client
