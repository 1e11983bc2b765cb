// Widget interaction and keyboard focus.
#include <algorithm>

#include "inner.h"

namespace platform::gui {
namespace {

constexpr double kLongTouchSeconds = 0.5;

bool key_pressed_plain(const InputState& input, Key key) {
  return std::any_of(input.events().begin(), input.events().end(), [&](const Event& e) {
    const auto* k = std::get_if<KeyEvent>(&e);
    return k != nullptr && k->key == key && k->pressed && !k->modifiers.command_like() && !k->modifiers.alt;
  });
}

// Presses and releases of one button this pass, from the event list.
struct ButtonEdges {
  bool pressed = false, released = false;
};
ButtonEdges button_edges(const InputState& input, PointerButton button) {
  ButtonEdges e;
  for (const Event& ev : input.events()) {
    if (const auto* b = std::get_if<PointerButtonEvent>(&ev); b && b->button == button)
      (b->pressed ? e.pressed : e.released) = true;
  }
  return e;
}

// The widget the pointer would hit, from last pass's rects: top layer, then the last one registered.
void compute_hits(Context::Inner& in, std::optional<Pos2> pos, std::optional<LayerId> top) {
  in.hit_computed = true;
  in.hit_click.reset();
  in.hit_drag.reset();
  if (!pos) return;
  std::optional<Order> best_order;
  for (const WidgetRect& w : in.prev_widgets) {
    if (!w.interact_rect.contains(*pos)) continue;
    if (top ? w.layer != *top : false) continue;
    if (!top && best_order && w.layer.order < *best_order) continue;
    if (!top && (!best_order || w.layer.order > *best_order)) {
      best_order = w.layer.order;
      in.hit_click.reset();
      in.hit_drag.reset();
    }
    if (w.sense.click) in.hit_click = w.id;
    if (w.sense.drag) in.hit_drag = w.id;
  }
}

void interested_in_focus(InteractionState& st, Id id) {
  using Dir = InteractionState::Direction;
  if (st.direction == Dir::Next && st.give_to_next) {
    st.focused = id;
    st.give_to_next = false;
    st.direction = Dir::None;
  } else if (st.direction == Dir::Next && st.focused == id) {
    st.give_to_next = true;
  } else if (st.direction == Dir::Previous && st.focused == id && st.last_interested) {
    st.focused = st.last_interested;
    st.direction = Dir::None;
  }
  st.last_interested = id;
  if (!st.first_interested) st.first_interested = id;
}

}  // namespace

bool EventFilter::matches(const Event& e) const {
  const auto* k = std::get_if<KeyEvent>(&e);
  if (k == nullptr) return true;
  switch (k->key) {
    case Key::Tab:
      return tab;
    case Key::ArrowLeft:
    case Key::ArrowRight:
      return horizontal_arrows;
    case Key::ArrowUp:
    case Key::ArrowDown:
      return vertical_arrows;
    case Key::Escape:
      return escape;
    default:
      return true;
  }
}

void interaction_begin_pass(Context::Inner& in) {
  in.prev_widgets = std::move(in.widgets);
  in.prev_widget_index = std::move(in.widget_index);
  in.widgets.clear();
  in.widget_index.clear();
  in.hit_computed = false;
  in.focus_direction_none = false;
  InteractionState& st = in.memory.interaction;
  st.focus_requested_this_pass = false;
  st.last_interested.reset();
  st.first_interested.reset();
  st.give_to_next = false;
  st.direction = InteractionState::Direction::None;
  if (st.wrap_to) {
    st.focused = st.wrap_to;
    st.wrap_to.reset();
  }
  in.wants_keyboard_last_pass = st.wants_keyboard_input;
  st.wants_keyboard_input = false;
  // Tab moves focus unless the focused widget keeps Tab for itself.
  for (const Event& e : in.input.events()) {
    const auto* k = std::get_if<KeyEvent>(&e);
    if (k == nullptr || k->key != Key::Tab || !k->pressed || k->modifiers.command_like() || k->modifiers.alt) continue;
    if (st.focused && st.focus_filter.tab) continue;
    st.direction = k->modifiers.shift ? InteractionState::Direction::Previous : InteractionState::Direction::Next;
  }
  // The focused widget states its filter again each pass.
  st.focus_filter = {};
  // Assistive "focus" requests.
  for (const Event& e : in.input.events()) {
    if (const auto* a = std::get_if<AccessibilityActionRequestEvent>(&e); a && a->action == "focus")
      st.focused = a->target;
  }
}

void interaction_end_pass(Context::Inner& in) {
  InteractionState& st = in.memory.interaction;
  using Dir = InteractionState::Direction;
  std::optional<Id> tab_target;
  if (!in.focus_direction_none) {
    if (st.give_to_next && st.first_interested) {
      tab_target = st.first_interested;  // Tab off the last widget: back to the first
    } else if (st.direction == Dir::Next && !st.focused && st.first_interested) {
      tab_target = st.first_interested;
    } else if (st.direction == Dir::Previous && st.last_interested &&
               (!st.focused || st.focused == st.first_interested)) {
      tab_target = st.last_interested;
    }
  }
  const PointerState& p = in.input.pointer();
  // A press that did not land on the focused widget takes focus away, unless someone asked for it.
  if (p.primary_pressed && st.focused && !st.focus_requested_this_pass && st.potential_click != st.focused &&
      st.potential_drag != st.focused) {
    st.focused.reset();
  }
  // A focused widget that is gone loses focus.
  if (st.focused && !in.widget_index.contains(*st.focused) && !in.prev_widget_index.contains(*st.focused) &&
      !st.focus_requested_this_pass) {
    st.focused.reset();
  }
  if (tab_target) st.focused = tab_target;
  if (!p.primary_down()) {
    st.potential_click.reset();
    st.potential_drag.reset();
    st.dragging.reset();
  }
  if (!p.down[size_t(PointerButton::Secondary)]) st.secondary_press.reset();
  if (!p.down[size_t(PointerButton::Middle)]) st.middle_press.reset();
}

WidgetInteraction Context::interact(const WidgetRect& w) {
  std::lock_guard lock(inner_->mu);
  Inner& in = *inner_;
  auto existing = in.widget_index.find(w.id);
  if (existing != in.widget_index.end()) {
    in.widgets[existing->second] = w;
  } else {
    in.widget_index[w.id] = in.widgets.size();
    in.widgets.push_back(w);
  }
  InteractionState& st = in.memory.interaction;
  const InputState& input = in.input;
  const PointerState& p = input.pointer();
  std::optional<Pos2> pos = p.hover_pos;

  WidgetInteraction r;
  std::optional<LayerId> top;
  if (pos) {
    // Layers above in the area order cover widgets below.
    const auto& order = in.memory.area_order;
    const auto& rects = in.memory.area_rects;
    for (auto o = std::rbegin(kAllOrders); o != std::rend(kAllOrders) && !top; ++o) {
      for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (it->order != *o) continue;
        auto rr = rects.find(*it);
        if (rr != rects.end() && rr->second.contains(*pos)) {
          top = *it;
          break;
        }
      }
    }
  }
  if (!in.hit_computed) compute_hits(in, pos, top);
  r.contains_pointer = pos && w.interact_rect.contains(*pos) && (!top || *top == w.layer);
  r.interact_pointer_pos = p.interact_pos;

  // A drag under way, or a pressed button, keeps the pointer to itself.
  // A plain id and a flag: g++ 12 at -O3 wrongly warns that an optional built by a ternary is uninitialised.
  const std::optional<Id>& captured_by = st.dragging ? st.dragging : st.potential_click;
  const bool has_capture = st.dragging.has_value() || (p.primary_down() && st.potential_click.has_value());
  const Id captured = has_capture ? *captured_by : Id::null();
  const bool fresh = !in.prev_widget_index.contains(w.id) && !in.hit_click && !in.hit_drag;
  const bool click_target = in.hit_click == w.id || fresh;
  const bool drag_target = in.hit_drag == w.id || fresh;
  const bool is_target = (w.sense.click && click_target) || (w.sense.drag && drag_target);
  if (r.contains_pointer && (!has_capture || captured == w.id)) {
    r.hovered = !w.sense.interactive() || is_target || in.hit_click == w.id || in.hit_drag == w.id;
  }

  if (w.enabled && w.sense.interactive()) {
    // A press goes to the click target and to the drag target, which may be two widgets.
    if (p.primary_pressed && r.contains_pointer) {
      if (w.sense.click && click_target) st.potential_click = w.id;
      if (w.sense.drag && drag_target) st.potential_drag = w.id;
      if (is_target) {
        st.press_time = input.time();
        st.long_touch_fired = false;
      }
    }
    bool holds = st.potential_click == w.id || st.potential_drag == w.id;
    r.is_pointer_button_down_on = holds && p.primary_down();
    if (w.sense.click && st.potential_click == w.id && p.primary_clicked && r.contains_pointer) {
      r.clicked = true;
      r.double_clicked = p.double_clicked;
      r.triple_clicked = p.triple_clicked;
    }
    if (w.sense.click && holds && p.primary_down() && p.could_be_click && !st.long_touch_fired &&
        input.time() - st.press_time >= kLongTouchSeconds) {
      r.long_touched = true;
      st.long_touch_fired = true;
    }
    if (w.sense.drag && st.potential_drag == w.id) {
      if (p.primary_down() && !p.could_be_click) {
        r.dragged = true;
        if (st.dragging != w.id) {
          st.dragging = w.id;
          r.drag_started = true;
        }
        r.drag_delta = p.delta;
      } else if (st.dragging == w.id && p.primary_released) {
        r.drag_stopped = true;
      }
    }
    for (PointerButton b : {PointerButton::Secondary, PointerButton::Middle}) {
      ButtonEdges e = button_edges(input, b);
      auto& press = b == PointerButton::Secondary ? st.secondary_press : st.middle_press;
      if (e.pressed && r.contains_pointer && is_target && w.sense.click) press = w.id;
      if (e.released && press == w.id && r.contains_pointer) {
        (b == PointerButton::Secondary ? r.secondary_clicked : r.middle_clicked) = true;
      }
    }
  }

  if (w.enabled && w.sense.focusable) interested_in_focus(st, w.id);
  r.has_focus = st.focused == w.id;
  bool had = st.reported_focus == w.id;
  r.gained_focus = r.has_focus && !had;
  r.lost_focus = had && !r.has_focus;
  if (r.has_focus) {
    st.reported_focus = w.id;
  } else if (had) {
    st.reported_focus.reset();
  }
  // Space or Enter activates the focused widget; an assistive client can click any.
  if (w.enabled && w.sense.click) {
    if (r.has_focus && (key_pressed_plain(input, Key::Space) || key_pressed_plain(input, Key::Enter))) r.clicked = true;
    for (const Event& e : input.events()) {
      if (const auto* a = std::get_if<AccessibilityActionRequestEvent>(&e);
          a && a->target == w.id && a->action == "click") {
        r.clicked = true;
      }
    }
  }
  return r;
}

std::optional<WidgetRect> Context::widget_rect(Id id) {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->widget_index.find(id);
  if (it == inner_->widget_index.end()) return std::nullopt;
  return inner_->widgets[it->second];
}

std::optional<Id> Context::dragged_id() {
  std::lock_guard lock(inner_->mu);
  return inner_->memory.interaction.dragging;
}

void Context::request_focus(Id id) {
  std::lock_guard lock(inner_->mu);
  auto& st = inner_->memory.interaction;
  st.focused = id;
  st.focus_requested_this_pass = true;
  st.wrap_to.reset();
}

void Context::surrender_focus(Id id) {
  std::lock_guard lock(inner_->mu);
  auto& st = inner_->memory.interaction;
  if (st.focused == id) st.focused.reset();
}

bool Context::has_focus(Id id) {
  std::lock_guard lock(inner_->mu);
  return inner_->memory.interaction.focused == id;
}

std::optional<Id> Context::focused() {
  std::lock_guard lock(inner_->mu);
  return inner_->memory.interaction.focused;
}

void Context::clear_focus() {
  std::lock_guard lock(inner_->mu);
  inner_->memory.interaction.focused.reset();
  inner_->memory.interaction.wrap_to.reset();
}

void Context::set_focus_lock_filter(Id id, EventFilter filter) {
  std::lock_guard lock(inner_->mu);
  auto& st = inner_->memory.interaction;
  if (st.focused == id) st.focus_filter = filter;
}

void Context::set_focus_direction_none() {
  std::lock_guard lock(inner_->mu);
  inner_->focus_direction_none = true;
  inner_->memory.interaction.direction = InteractionState::Direction::None;
  inner_->memory.interaction.give_to_next = false;
}

bool Context::wants_keyboard_input() {
  std::lock_guard lock(inner_->mu);
  return inner_->memory.interaction.wants_keyboard_input || inner_->wants_keyboard_last_pass;
}

void Context::set_wants_keyboard_input() {
  std::lock_guard lock(inner_->mu);
  inner_->memory.interaction.wants_keyboard_input = true;
}

void Context::note_focus_reported(Id id, bool has_focus) {
  std::lock_guard lock(inner_->mu);
  auto& st = inner_->memory.interaction;
  if (has_focus) {
    st.reported_focus = id;
  } else if (st.reported_focus == id) {
    st.reported_focus.reset();
  }
}

}  // namespace platform::gui
