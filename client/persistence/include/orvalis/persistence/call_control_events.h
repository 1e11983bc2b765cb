// The receiving side of a call's control channel, as the call's media driver reads it: ordinary commands come
// through unchanged, the orientations-changed marker is turned into what the participant-orientation queue
// yields, and the key-frame marker into one key-frame request carrying the merged urgency. The channel, the
// queue and the pending request cell belong to the call backend, which installs them behind CallControlState.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvalis::persistence {

inline constexpr std::uint8_t kCallRequestKeyFrame = 8;
inline constexpr std::uint8_t kCallOrientationsChanged = 12;  // internal marker
inline constexpr std::uint8_t kCallKeyFrameRequested = 13;    // internal marker

// 0 none, 1 a normal request, 2 an urgent one.
inline constexpr std::uint8_t kKeyFrameUrgent = 2;

struct CallControlMessage {
  std::uint8_t kind = 0;
  bool urgent = false;                  // a key-frame request's flag
  std::shared_ptr<const void> payload;  // what the other kinds carry, the call backend's own
};

class CallControlState {
 public:
  virtual ~CallControlState() = default;
  // The next message of the channel in order; none once the channel is closed.
  [[nodiscard]] virtual zadazi::runtime::Task<std::optional<CallControlMessage>> receive() = 0;
  // Hands an orientations-changed marker to the participant-orientation queue; the event it yields, if any.
  [[nodiscard]] virtual std::optional<CallControlMessage> push_orientation(CallControlMessage marker) = 0;
  // The pending key-frame request cell.
  [[nodiscard]] virtual std::atomic<std::uint8_t>& pending_key_frame() = 0;
};

// The next event for the media driver; none once the channel is closed.
[[nodiscard]] zadazi::runtime::Task<std::optional<CallControlMessage>> call_control_next_event(CallControlState& state);

}  // namespace orvalis::persistence
