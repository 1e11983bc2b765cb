// A callback for a service that reports events from threads of its own: each event is pushed, unchanged
// and in call order, into an unbounded channel whose receiver a task of the runtime awaits. The callback
// never waits; once the receiver is gone an event is dropped on the spot.
#pragma once

#include <zadazi/runtime/channel.h>

#include <functional>
#include <utility>

namespace zadazi::runtime {

// `sender` is the sending side of a channel made with kUnbounded capacity.
template <typename Event>
[[nodiscard]] std::function<void(Event)> notification_event_forwarder(Sender<Event> sender) {
  // try_send leaves the sender itself unchanged, so the service may call from several threads at once.
  return [sender = std::move(sender)](Event event) mutable {
    // A closed channel keeps the event, which then goes with this call.
    (void)sender.try_send(std::move(event));
  };
}

}  // namespace zadazi::runtime
