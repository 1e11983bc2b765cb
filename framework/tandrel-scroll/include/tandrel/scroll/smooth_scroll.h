// Wheel scrolling as the window wants it, applied to each frame's input before the screens lay out: one
// wheel line is 120 points (unless the application chose another distance), two-dimensional scrolling is
// locked to one axis at a time, and with momentum on, touchpad scrolling is amplified and keeps gliding
// after the fingers lift, slowing down exponentially. It only reads the frame's events and rewrites the
// frame's smoothed scroll delta; it draws nothing. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "platform/gui/context/context.h"

namespace tandrel::scroll {

enum class ScrollAxis : std::uint8_t { Horizontal, Vertical, Free };

struct ScrollSample {
  double time = 0;
  platform::gui::Vec2 offset;
};

class SmoothScroll {
 public:
  // Once per frame, before the screens read scrolling.
  void update(platform::gui::Context& ctx);

  void set_momentum(bool on) noexcept { momentum_ = on; }
  [[nodiscard]] bool momentum() const noexcept { return momentum_; }
  [[nodiscard]] bool flinging() const noexcept { return flinging_; }
  [[nodiscard]] bool tracking() const noexcept { return tracking_; }
  [[nodiscard]] platform::gui::Vec2 velocity() const noexcept { return velocity_; }
  [[nodiscard]] ScrollAxis axis() const noexcept { return axis_; }
  [[nodiscard]] const std::deque<ScrollSample>& samples() const noexcept { return samples_; }
  [[nodiscard]] std::uint64_t pushed() const noexcept { return pushed_; }

 private:
  bool tracking_ = false;
  double last_sample_time_ = 0;
  std::deque<ScrollSample> samples_;
  std::size_t min_samples_ = 2;
  std::size_t max_samples_ = 16;
  std::uint64_t pushed_ = 0;
  float sample_window_ = 0.1f;
  ScrollAxis axis_ = ScrollAxis::Free;
  double axis_time_ = 0;
  platform::gui::Vec2 offset_;
  bool flinging_ = false;
  platform::gui::Vec2 velocity_;
  bool momentum_ = false;
  bool last_precise_ = false;
  bool phases_reported_ = false;
};

}  // namespace tandrel::scroll
