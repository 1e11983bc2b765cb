#include "tandrel/scroll/smooth_scroll.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace tandrel::scroll {
namespace {

namespace gui = platform::gui;

constexpr float kDefaultLineDistance = 40.0f;
constexpr float kLineDistance = 120.0f;
constexpr float kAmplification = 1.8f;
constexpr double kSampleRepaintDelay = 0.075;
constexpr double kGestureEndTimeout = 0.15;
constexpr double kStaleSample = 0.1;
constexpr float kStartSpeed = 120.0f;
constexpr float kStopSpeed = 40.0f;
constexpr float kMinStep = 0.001f;
constexpr float kMaxStep = 0.05f;
constexpr float kDecaySeconds = 0.35f;
constexpr double kAxisLockSeconds = 0.15;
constexpr float kAxisRatio = 1.2f;

// The toolkit's rule: an empty pattern never matches; otherwise every key of the pattern must be held.
bool matches(const gui::Modifiers& held, const gui::Modifiers& pattern) {
  if (pattern.is_none()) return false;
  return (!pattern.alt || held.alt) && (!pattern.shift || held.shift) && (!pattern.ctrl || held.ctrl) &&
         (!pattern.command || held.command) && (!pattern.mac_cmd || held.mac_cmd);
}

ScrollAxis classify(gui::Vec2 delta) {
  return std::fabs(delta.x) > kAxisRatio * std::fabs(delta.y) ? ScrollAxis::Horizontal : ScrollAxis::Vertical;
}

// What one frame's input says about the wheel, read under the context's lock in one go.
struct FrameWheel {
  gui::Vec2 delta;
  ScrollAxis forced = ScrollAxis::Free;
  bool any_wheel = false;
  bool precise = false;
  bool ended = false;
  bool phased = false;
  double time = 0;
  float dt = 0;
  bool button_down = false;
  gui::Vec2 scroll_delta;
};

FrameWheel read_frame(gui::Context& ctx) {
  return ctx.input_mut([](gui::InputState& in) {
    if (in.options().line_scroll_speed == kDefaultLineDistance) in.options().line_scroll_speed = kLineDistance;
    FrameWheel f;
    // The toolkit has no vertical-scroll modifier: that pattern is empty and never matches.
    const gui::Modifiers horizontal = in.options().horizontal_scroll_modifier;
    const gui::Modifiers vertical = gui::Modifiers::none();
    for (const gui::Event& e : in.events()) {
      const auto* w = std::get_if<gui::MouseWheelEvent>(&e);
      if (w == nullptr) continue;
      f.any_wheel = true;
      const bool h = matches(w->modifiers, horizontal), v = matches(w->modifiers, vertical);
      f.forced = h && !v ? ScrollAxis::Horizontal : v && !h ? ScrollAxis::Vertical : ScrollAxis::Free;
      const float sum = w->delta.x + w->delta.y;
      f.delta += f.forced == ScrollAxis::Horizontal ? gui::Vec2{sum, 0}
                 : f.forced == ScrollAxis::Vertical ? gui::Vec2{0, sum}
                                                    : w->delta;
      f.precise |= w->unit == gui::MouseWheelUnit::Point;
      f.ended |= w->phase == gui::TouchPhase::End || w->phase == gui::TouchPhase::Cancel;
      f.phased |= w->phase != gui::TouchPhase::Move;
    }
    f.time = in.time();
    f.dt = in.stable_dt();
    f.button_down = in.pointer().any_down();
    f.scroll_delta = in.smooth_scroll_delta;
    return f;
  });
}

}  // namespace

void SmoothScroll::update(gui::Context& ctx) {
  const FrameWheel f = read_frame(ctx);
  const bool first_pass = ctx.is_first_pass();
  gui::Vec2 scroll = f.scroll_delta;
  std::optional<double> repaint_after;
  auto want_repaint = [&](double delay) { repaint_after = std::min(repaint_after.value_or(delay), delay); };

  if (f.phased) phases_reported_ = true;
  const bool moved = f.delta != gui::Vec2{};
  if (moved) last_precise_ = f.precise;
  const bool precise_path = momentum_ && ((moved && f.precise) || (!moved && last_precise_));

  if (precise_path) {
    scroll = scroll * kAmplification;
    if (moved) {
      flinging_ = false;
      offset_ += f.delta * kAmplification;
      ++pushed_;
      samples_.push_back({f.time, offset_});
      while (samples_.size() > max_samples_) samples_.pop_front();
      while (samples_.size() > min_samples_ && samples_.front().time < f.time - sample_window_) samples_.pop_front();
      tracking_ = true;
      last_sample_time_ = f.time;
      want_repaint(kSampleRepaintDelay);
    }
  }
  if (!(precise_path && moved) && (moved || f.button_down)) {
    flinging_ = false;
    samples_.clear();
    tracking_ = false;
  }

  bool ended = f.ended;
  bool by_timeout = false;
  if (first_pass && !phases_reported_ && tracking_ && !ended && f.time - last_sample_time_ > kGestureEndTimeout) {
    ended = by_timeout = true;
  }
  if (ended) {
    gui::Vec2 v;
    const bool stale = !by_timeout && !samples_.empty() && f.time - samples_.back().time > kStaleSample;
    if (!samples_.empty() && !stale) {
      const double span = samples_.back().time - samples_.front().time;
      if (span > 0) v = (samples_.back().offset - samples_.front().offset) / float(span);
    }
    if (axis_ == ScrollAxis::Horizontal) v.y = 0;
    if (axis_ == ScrollAxis::Vertical) v.x = 0;
    if (v.length() > kStartSpeed) flinging_ = true;
    velocity_ = v;
    samples_.clear();
    offset_ = {};
    tracking_ = false;
  }

  if (flinging_) {
    if (first_pass && !f.any_wheel) {
      const float step = std::clamp(f.dt, kMinStep, kMaxStep);
      scroll += velocity_ * step;
      velocity_ = velocity_ * std::exp(-step / kDecaySeconds);
      flinging_ = velocity_.length() > kStopSpeed;
    }
    want_repaint(0);
  }

  std::optional<ScrollAxis> enforce;
  if (f.forced != ScrollAxis::Free) {
    if (moved) {
      axis_ = f.forced;
      axis_time_ = f.time;
    }
    enforce = f.forced;
  } else if (axis_ != ScrollAxis::Free && f.time - axis_time_ < kAxisLockSeconds) {
    if (moved && !f.precise) axis_ = classify(f.delta);
    if (moved) axis_time_ = f.time;
    enforce = axis_;
  } else if (moved) {
    axis_ = classify(f.delta);
    axis_time_ = f.time;
    enforce = axis_;
  } else {
    axis_ = ScrollAxis::Free;
    axis_time_ = 0;
  }
  if (enforce == ScrollAxis::Vertical) scroll.x = 0;
  if (enforce == ScrollAxis::Horizontal) scroll.y = 0;

  ctx.input_mut([&](gui::InputState& in) { in.smooth_scroll_delta = scroll; });
  if (repaint_after) ctx.request_repaint_after(gui::Duration(*repaint_after));
}

}  // namespace tandrel::scroll
