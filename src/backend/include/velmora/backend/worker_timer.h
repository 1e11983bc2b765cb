// The worker's own timers: which fired timer still counts (its token against the worker's generations) and
// what it asks for, and the own-presence send that a presence timer finishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "orvalis/core/client_event.h"

namespace velmora::backend {

enum class TimerKind : std::uint8_t {
  DeferredEventFirst,   // a client event deferred under the first event generation
  DeferredEventSecond,  // the same under the second
  PresenceSent,         // an own-presence send finished (flag 1: what was sent, flag 2: success)
  ChatLockRetry,        // the chat-lock state recovery, again (token and both flags to its handler)
  FavoritesSyncRetry,   // the favourite-chats sync with the phone, again (token and flag 1)
  LinkPreviewRetry,     // reading the link-preview setting from the phone, again (token and flag 1)
};

struct WorkerTimer {
  TimerKind kind = TimerKind::DeferredEventFirst;
  bool flag1 = false;
  bool flag2 = false;
  std::uint64_t token = 0;
  std::shared_ptr<const orvalis::client::ClientEvent> event;  // the two deferred-event kinds
};

// The worker's generations; a timer armed under an older one is stale.
struct Generations {
  std::uint64_t first_event = 0;
  std::uint64_t second_event = 0;
  std::uint64_t presence_send = 0;
};

enum class TimerAction : std::uint8_t {
  Drop,
  DeliverEvent,
  FinishPresence,
  RetryChatLock,
  RetryFavorites,
  RetryLinkPreview
};

// The deferred events and the presence send are checked here; the three retries are passed on with their
// token, and their handlers act only when it equals the second event generation.
[[nodiscard]] TimerAction dispatch_timer(const WorkerTimer& timer, const Generations& generations) noexcept;
// The retries' own check.
[[nodiscard]] inline bool retry_is_current(std::uint64_t token, const Generations& generations) noexcept {
  return token == generations.second_event;
}

// The account's own presence as the worker keeps it.
struct PresenceState {
  using Clock = std::chrono::steady_clock;
  bool available = false;          // what the user is now
  Clock::time_point changed_at{};  // when that last changed
  std::optional<bool> last_sent;   // none: unknown
  bool in_flight = false;
  bool resend_requested = false;
};

// Starts a send of the current availability when it differs from the last sent one (or that is unknown)
// and none is in flight: the availability to send, marked in flight. Otherwise none.
[[nodiscard]] std::optional<bool> begin_presence_send(PresenceState& state);
// The presence timer: the send of `sent` finished (`ok`: it succeeded). The availability to send next, if any.
[[nodiscard]] std::optional<bool> finish_presence_send(PresenceState& state, bool sent, bool ok,
                                                       PresenceState::Clock::time_point now);

}  // namespace velmora::backend
