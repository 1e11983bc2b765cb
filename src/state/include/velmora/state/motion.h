// The application's rules for moving things: with an accessibility client connected, animations repaint at
// most every 100 ms (each frame also rebuilds the accessibility tree); the busy spinner's shape; and the
// text cursor blinks only for 5 seconds after the last input or focus change, then stays lit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::state {

inline constexpr std::chrono::milliseconds kPacingFloor{100};
inline constexpr double kBlinkWindowSeconds = 5.0;

// The delay to ask the toolkit for: at most 100 ms becomes exactly 100 ms while an accessibility client
// is connected; otherwise unchanged.
[[nodiscard]] std::chrono::nanoseconds paced_repaint_delay(std::chrono::nanoseconds delay,
                                                           bool accessibility_active) noexcept;

struct SpinnerShape {
  float radius = 0;
  int points = 0;
  std::vector<std::pair<float, float>> line;  // the open line's points around the centre
};
// The spinner in a square of `side` points centred at (cx, cy) at input time `t` seconds.
[[nodiscard]] SpinnerShape spinner_shape(float cx, float cy, float side, double t);

// What the cursor-blink rule keeps from frame to frame.
struct BlinkState {
  bool had_focus = false;
  double since = 0;
  std::uint64_t widget = 0;
};
// Decides this frame's blinking and updates the state; `focused` is the widget with the keyboard focus
// (none when the window or no widget has it).
[[nodiscard]] bool cursor_may_blink(BlinkState& state, std::optional<std::uint64_t> focused, bool input_this_frame,
                                    double now) noexcept;

}  // namespace velmora::state
