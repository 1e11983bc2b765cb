// Translation of SDL2 events into toolkit input. Feed every SDL event to on_event(), then take one
// RawInput per frame. Pointer positions are converted from window units to points. Ctrl+C/X/V also yield
// Copy/Cut/Paste (the key events are kept); Paste only when the clipboard holds text.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/gui/input/clipboard.h"
#include "platform/gui/input/raw_input.h"

union SDL_Event;

namespace platform::gui {

std::optional<Key> key_from_sdl_keycode(int32_t keycode);
std::optional<Key> key_from_sdl_scancode(int32_t scancode);
Modifiers modifiers_from_sdl(uint16_t sdl_mod);

class SdlInput {
 public:
  explicit SdlInput(Clipboard& clipboard) : clipboard_(clipboard) {}

  // window_units_to_pixels: drawable size / window size (1 on X11, 2 on Retina).
  void set_scale(float window_units_to_pixels, float pixels_per_point);
  void set_window_size_points(Vec2 size);
  // Returns true for events the toolkit understood.
  bool on_event(const SDL_Event& event);
  // This frame's input; events and dropped files are handed over once.
  RawInput take_raw_input(double time);
  // True once per close request (window manager close or quit), then false until the next one.
  bool take_close_request() { return std::exchange(close_requested_, false); }
  const Modifiers& modifiers() const { return modifiers_; }

 private:
  Pos2 to_points(float x, float y) const;

  Clipboard& clipboard_;
  RawInput raw_;
  Modifiers modifiers_;
  float units_to_pixels_ = 1.0f;
  float pixels_per_point_ = 1.0f;
  std::optional<Vec2> window_size_points_;
  bool composing_ = false;
  bool close_requested_ = false;
  bool focused_ = true;
};

}  // namespace platform::gui
