#include "orvalis/persistence/call_control_events.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

namespace orvalis::persistence {

zadazi::runtime::Task<std::optional<CallControlMessage>> call_control_next_event(CallControlState& state) {
  for (;;) {
    auto received = state.receive();
    std::optional<CallControlMessage> message = co_await std::move(received);
    if (!message) co_return std::nullopt;
    if (message->kind == kCallOrientationsChanged) {
      auto yielded = state.push_orientation(std::move(*message));
      if (yielded) co_return yielded;
      continue;
    }
    if (message->kind == kCallKeyFrameRequested) {
      // Senders merged their requests into the cell; one marker delivers them all, once.
      const std::uint8_t pending = state.pending_key_frame().exchange(0);
      if (pending == 0) continue;
      CallControlMessage request;
      request.kind = kCallRequestKeyFrame;
      request.urgent = pending == kKeyFrameUrgent;
      co_return request;
    }
    co_return message;
  }
}

}  // namespace orvalis::persistence
