// Interaction: what a widget senses, where widgets were laid out, and what the pointer, keyboard and
// assistive technology did to each one this pass. Hit-testing uses the previous pass's widget rects: the
// top layer under the pointer wins, and within it the widget registered last (drawn on top).
//
// Focus: one widget at most holds keyboard focus. Tab and Shift+Tab move it through the focusable widgets in
// the order they were laid out; a focused widget's event filter keeps Tab, arrows or Escape for itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/gui/core/geometry.h"
#include "platform/gui/core/id.h"
#include "platform/gui/core/layer.h"
#include "platform/gui/input/raw_input.h"

namespace platform::gui {

struct Sense {
  bool click = false;
  bool drag = false;
  // Tab can focus it even when it takes no clicks (labels read by a screen reader).
  bool focusable = false;

  static constexpr Sense hover() { return {}; }
  static constexpr Sense click_only() { return {true, false, true}; }
  static constexpr Sense drag_only() { return {false, true, true}; }
  static constexpr Sense click_and_drag() { return {true, true, true}; }
  static constexpr Sense focusable_noninteractive() { return {false, false, true}; }
  constexpr bool interactive() const { return click || drag; }
  constexpr Sense operator|(Sense o) const { return {click || o.click, drag || o.drag, focusable || o.focusable}; }
  constexpr bool operator==(const Sense&) const = default;
};

struct WidgetRect {
  Id id;
  LayerId layer;
  Rect rect;
  Rect interact_rect;  // rect within the clip rect
  Sense sense;
  bool enabled = true;
};

// Keys a focused widget keeps for itself instead of moving focus or closing things.
struct EventFilter {
  bool tab = false;
  bool horizontal_arrows = false;
  bool vertical_arrows = false;
  bool escape = false;

  bool matches(const Event& e) const;
  constexpr bool operator==(const EventFilter&) const = default;
};

// What the context found for one widget this pass.
struct WidgetInteraction {
  bool contains_pointer = false;
  bool hovered = false;
  bool clicked = false;  // primary click, Space/Enter on the focused widget, or an assistive "click"
  bool secondary_clicked = false;
  bool middle_clicked = false;
  bool double_clicked = false;
  bool triple_clicked = false;
  bool long_touched = false;
  bool is_pointer_button_down_on = false;
  bool drag_started = false;
  bool dragged = false;
  bool drag_stopped = false;
  Vec2 drag_delta;
  bool has_focus = false;
  bool gained_focus = false;
  bool lost_focus = false;
  std::optional<Pos2> interact_pointer_pos;
};

// Focus and pointer-capture state kept across passes (in the context's memory).
struct InteractionState {
  std::optional<Id> potential_click;  // pressed on with the primary button
  std::optional<Id> potential_drag;
  std::optional<Id> secondary_press;
  std::optional<Id> middle_press;
  std::optional<Id> dragging;    // the drag has started
  std::optional<Id> long_touch;  // fired once per press
  double press_time = 0;
  bool long_touch_fired = false;

  std::optional<Id> focused;
  std::optional<Id> reported_focus;  // the focused widget as last seen by its own interact()
  EventFilter focus_filter;
  bool focus_requested_this_pass = false;
  // Tab navigation.
  enum class Direction : uint8_t { None, Next, Previous } direction = Direction::None;
  bool give_to_next = false;
  std::optional<Id> last_interested;
  std::optional<Id> first_interested;
  std::optional<Id> wrap_to;  // focus for next pass (Tab off the last widget)
  bool wants_keyboard_input = false;
};

}  // namespace platform::gui
