#include "platform/gui/input/input_state.h"

#include <algorithm>
#include <cmath>

namespace platform::gui {

const ViewportInfo& RawInput::viewport() const {
  static const ViewportInfo kEmpty;
  auto it = viewports.find(viewport_id);
  return it == viewports.end() ? kEmpty : it->second;
}

bool PointerState::any_down() const {
  return std::any_of(down.begin(), down.end(), [](bool d) { return d; });
}

namespace {

bool holds(const Modifiers& have, const Modifiers& pattern) {
  return (!pattern.alt || have.alt) && (!pattern.shift || have.shift) && (!pattern.ctrl || have.ctrl) &&
         (!pattern.command || have.command) && (!pattern.mac_cmd || have.mac_cmd);
}

}  // namespace

void InputState::begin_pass(RawInput raw, float pixels_per_point) {
  pixels_per_point_ = pixels_per_point > 0 ? pixels_per_point : 1.0f;
  if (raw.time) {
    double t = *raw.time;
    if (has_time_) {
      // Long gaps (the app slept) must not make animations jump.
      stable_dt_ = float(std::clamp(t - time_, 0.0, 0.1));
    }
    time_ = t;
    has_time_ = true;
  }
  if (raw.screen_rect) {
    screen_rect_ = *raw.screen_rect;
  } else if (raw.viewport().inner_rect) {
    screen_rect_ = Rect::from_min_size({0, 0}, raw.viewport().inner_rect->size());
  }
  content_rect_ = raw.safe_area_insets.shrink_rect(screen_rect_);
  modifiers_ = raw.modifiers;
  focused_ = raw.focused;

  // Per-pass flags start fresh; held buttons and keys carry over.
  pointer_.any_pressed = pointer_.any_released = false;
  pointer_.primary_pressed = pointer_.primary_released = pointer_.primary_clicked = false;
  pointer_.double_clicked = pointer_.triple_clicked = false;
  pointer_.delta = {};
  smooth_scroll_delta = {};
  raw_scroll_delta = {};
  zoom_delta = 1.0f;

  for (const Event& e : raw.events) {
    if (const auto* k = std::get_if<KeyEvent>(&e)) {
      if (k->pressed) {
        keys_down_.insert(k->key);
      } else {
        keys_down_.erase(k->key);
      }
    } else if (const auto* w = std::get_if<MouseWheelEvent>(&e)) {
      Vec2 d = w->delta;
      switch (w->unit) {
        case MouseWheelUnit::Point:
          break;
        case MouseWheelUnit::Line:
          d = d * options_.line_scroll_speed;
          break;
        case MouseWheelUnit::Page:
          d = d * screen_rect_.height();
          break;
      }
      raw_scroll_delta += d;
      if (options_.zoom_modifier.any() && holds(w->modifiers, options_.zoom_modifier)) {
        zoom_delta *= std::exp(d.y / 200.0f);
      } else if (options_.horizontal_scroll_modifier.any() &&
                 holds(w->modifiers, options_.horizontal_scroll_modifier)) {
        smooth_scroll_delta += Vec2{d.x + d.y, 0};
      } else {
        smooth_scroll_delta += d;
      }
    } else if (const auto* z = std::get_if<ZoomEvent>(&e)) {
      zoom_delta *= z->factor;
    } else if (const auto* f = std::get_if<WindowFocusedEvent>(&e)) {
      focused_ = f->focused;
      if (!f->focused) keys_down_.clear();  // key-ups go to the other window
    } else {
      handle_pointer(e);
    }
  }
  events_ = std::move(raw.events);
  raw.events.clear();
  raw_ = std::move(raw);
}

void InputState::handle_pointer(const Event& e) {
  if (const auto* m = std::get_if<PointerMovedEvent>(&e)) {
    if (pointer_.latest_pos) pointer_.delta += m->pos - *pointer_.latest_pos;
    pointer_.latest_pos = pointer_.hover_pos = pointer_.interact_pos = m->pos;
    if (pointer_.press_origin && m->pos.distance(*pointer_.press_origin) > options_.max_click_distance) {
      pointer_.could_be_click = false;
    }
  } else if (const auto* b = std::get_if<PointerButtonEvent>(&e)) {
    auto i = size_t(b->button);
    pointer_.latest_pos = pointer_.interact_pos = b->pos;
    pointer_.hover_pos = b->pos;
    if (b->pressed) {
      pointer_.down[i] = true;
      pointer_.any_pressed = true;
      if (b->button == PointerButton::Primary) {
        pointer_.primary_pressed = true;
        pointer_.press_origin = b->pos;
        pointer_.could_be_click = true;
      }
    } else {
      pointer_.down[i] = false;
      pointer_.any_released = true;
      if (b->button == PointerButton::Primary) {
        pointer_.primary_released = true;
        if (pointer_.could_be_click) {
          pointer_.primary_clicked = true;
          bool near = last_click_pos_ && last_click_pos_->distance(b->pos) <= options_.max_click_distance;
          if (near && time_ - last_click_time_ < options_.max_double_click_delay) {
            if (time_ - second_last_click_time_ < 2 * options_.max_double_click_delay) {
              pointer_.triple_clicked = true;
            } else {
              pointer_.double_clicked = true;
            }
          }
          second_last_click_time_ = near ? last_click_time_ : -1e9;
          last_click_time_ = time_;
          last_click_pos_ = b->pos;
        }
        pointer_.press_origin.reset();
        pointer_.could_be_click = false;
      }
    }
  } else if (std::holds_alternative<PointerGoneEvent>(e)) {
    pointer_.latest_pos.reset();
    pointer_.hover_pos.reset();
  }
}

bool InputState::consume_key(Modifiers modifiers, Key key) {
  bool want_command = modifiers.command_like();
  size_t before = events_.size();
  std::erase_if(events_, [&](const Event& e) {
    const auto* k = std::get_if<KeyEvent>(&e);
    if (k == nullptr || k->key != key || !k->pressed) return false;
    const Modifiers& m = k->modifiers;
    if (m.command_like() != want_command) return false;
    // Asked-for Alt/Shift must be held; extra ones are fine (Shift+Enter still counts as Enter).
    if (modifiers.alt && !m.alt) return false;
    if (modifiers.shift && !m.shift) return false;
    return true;
  });
  return events_.size() != before;
}

bool InputState::key_pressed(Key key) const {
  return std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
    const auto* k = std::get_if<KeyEvent>(&e);
    return k != nullptr && k->key == key && k->pressed;
  });
}

}  // namespace platform::gui
