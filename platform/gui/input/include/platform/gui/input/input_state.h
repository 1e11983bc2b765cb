// InputState: one pass's view of the input. The event list is a consumable queue: widgets take keys with
// consume_key so a shortcut fires once. Wheel input is turned into points (lines x 40 by default) and
// collected in smooth_scroll_delta, which scroll areas read after app code had a chance to rewrite it.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <vector>

#include "platform/gui/input/raw_input.h"

namespace platform::gui {

struct InputOptions {
  float line_scroll_speed = 40.0f;
  // Holding this turns vertical wheel motion into horizontal scrolling.
  Modifiers horizontal_scroll_modifier = Modifiers::shift_only();
  // Holding this turns wheel motion into zoom instead of scrolling.
  Modifiers zoom_modifier = Modifiers::ctrl_only();
  double max_double_click_delay = 0.3;
  float max_click_distance = 6.0f;
};

struct PointerState {
  std::optional<Pos2> latest_pos;
  std::optional<Pos2> hover_pos;
  std::optional<Pos2> interact_pos;
  std::optional<Pos2> press_origin;
  Vec2 delta;
  std::array<bool, kPointerButtonCount> down{};
  bool any_pressed = false;
  bool any_released = false;
  bool primary_pressed = false;
  bool primary_released = false;
  bool primary_clicked = false;
  bool double_clicked = false;
  bool triple_clicked = false;
  // False once the pointer moved too far from where it was pressed: a drag, not a click.
  bool could_be_click = false;

  bool primary_down() const { return down[0]; }
  bool any_down() const;
};

class InputState {
 public:
  InputState() = default;
  // Folds a frame's raw input into the state carried over from the previous pass.
  void begin_pass(RawInput raw, float pixels_per_point);

  // Removes every pressed event of `key` whose modifiers match and says whether there was one. Alt and
  // Shift held beyond what was asked are ignored; Ctrl/Command must be held exactly when asked for.
  bool consume_key(Modifiers modifiers, Key key);
  bool key_pressed(Key key) const;
  bool key_down(Key key) const { return keys_down_.contains(key); }

  std::vector<Event>& events() { return events_; }
  const std::vector<Event>& events() const { return events_; }
  const RawInput& raw() const { return raw_; }
  const PointerState& pointer() const { return pointer_; }
  const Modifiers& modifiers() const { return modifiers_; }
  InputOptions& options() { return options_; }
  const InputOptions& options() const { return options_; }

  double time() const { return time_; }
  float stable_dt() const { return stable_dt_; }
  Rect screen_rect() const { return screen_rect_; }
  // Screen rect less the safe-area insets.
  Rect content_rect() const { return content_rect_; }
  float pixels_per_point() const { return pixels_per_point_; }
  bool focused() const { return focused_; }

  // This pass's scroll in points; writable so app code can redirect or add to it.
  Vec2 smooth_scroll_delta;
  // Sum of the unconverted wheel deltas, in points.
  Vec2 raw_scroll_delta;
  // Multiplicative zoom from pinch gestures and Ctrl+wheel.
  float zoom_delta = 1.0f;

 private:
  void handle_pointer(const Event& e);

  RawInput raw_;
  std::vector<Event> events_;
  std::set<Key> keys_down_;
  PointerState pointer_;
  Modifiers modifiers_;
  InputOptions options_;
  double time_ = 0;
  float stable_dt_ = 1.0f / 60.0f;
  Rect screen_rect_{{0, 0}, {10000, 10000}};
  Rect content_rect_ = screen_rect_;
  float pixels_per_point_ = 1.0f;
  bool focused_ = true;
  bool has_time_ = false;
  double last_click_time_ = -1e9;
  double second_last_click_time_ = -1e9;
  std::optional<Pos2> last_click_pos_;
};

}  // namespace platform::gui
