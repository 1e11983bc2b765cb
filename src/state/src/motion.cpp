#include "velmora/state/motion.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::state {

std::chrono::nanoseconds paced_repaint_delay(std::chrono::nanoseconds delay, bool accessibility_active) noexcept {
  if (accessibility_active && delay <= kPacingFloor) return kPacingFloor;
  return delay;
}

SpinnerShape spinner_shape(float cx, float cy, float side, double t) {
  SpinnerShape s;
  s.radius = side / 2 - 2;
  s.points = std::clamp(static_cast<int>(std::lround(s.radius)), 8, 128);
  const double start = t * 2 * std::numbers::pi;
  const double end = start + std::sin(t) * 4.18879;
  s.line.reserve(static_cast<std::size_t>(s.points));
  for (int i = 0; i < s.points; ++i) {
    const double a = start + (end - start) * i / s.points;
    s.line.emplace_back(cx + s.radius * static_cast<float>(std::cos(a)),
                        cy + s.radius * static_cast<float>(std::sin(a)));
  }
  return s;
}

bool cursor_may_blink(BlinkState& state, std::optional<std::uint64_t> focused, bool input_this_frame,
                      double now) noexcept {
  if (!focused) {
    state.had_focus = false;
    state.widget = 0;
    return false;
  }
  if (input_this_frame || !state.had_focus || state.widget != *focused) state.since = now;
  state.had_focus = true;
  state.widget = *focused;
  return now - state.since < kBlinkWindowSeconds;
}

}  // namespace velmora::state
