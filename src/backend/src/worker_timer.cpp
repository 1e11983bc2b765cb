#include "velmora/backend/worker_timer.h"

namespace velmora::backend {

namespace {
// An unavailable state sent at once after a change would flicker; it waits until the change has lasted.
constexpr auto kUnavailableAfter = std::chrono::seconds(10);
}  // namespace

TimerAction dispatch_timer(const WorkerTimer& timer, const Generations& generations) noexcept {
  switch (timer.kind) {
    case TimerKind::DeferredEventFirst:
      return timer.token == generations.first_event && timer.event ? TimerAction::DeliverEvent : TimerAction::Drop;
    case TimerKind::DeferredEventSecond:
      return timer.token == generations.second_event && timer.event ? TimerAction::DeliverEvent : TimerAction::Drop;
    case TimerKind::PresenceSent:
      return timer.token == generations.presence_send ? TimerAction::FinishPresence : TimerAction::Drop;
    case TimerKind::ChatLockRetry:
      return TimerAction::RetryChatLock;
    case TimerKind::FavoritesSyncRetry:
      return TimerAction::RetryFavorites;
    case TimerKind::LinkPreviewRetry:
      return TimerAction::RetryLinkPreview;
  }
  return TimerAction::Drop;
}

std::optional<bool> begin_presence_send(PresenceState& state) {
  if (state.in_flight) return std::nullopt;
  if (state.last_sent && *state.last_sent == state.available) return std::nullopt;
  state.in_flight = true;
  return state.available;
}

std::optional<bool> finish_presence_send(PresenceState& state, bool sent, bool ok,
                                         PresenceState::Clock::time_point now) {
  state.in_flight = false;
  if (state.resend_requested) {
    state.resend_requested = false;
    state.last_sent.reset();
    return begin_presence_send(state);
  }
  if (!ok) return std::nullopt;
  state.last_sent = sent;
  if (state.available) return begin_presence_send(state);
  if (*state.last_sent && now - state.changed_at >= kUnavailableAfter) return begin_presence_send(state);
  return std::nullopt;
}

}  // namespace velmora::backend
