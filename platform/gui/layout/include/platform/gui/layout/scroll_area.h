// ScrollArea: shows content larger than its space, scrolled by the wheel (the frame's smooth-scroll delta,
// read after app code had its say), by dragging the content and by scroll bars (each source switchable).
// Options: directions, maximum size, minimum scrolled size, auto-shrink, stick to the end (stays at the
// bottom while it is there), forced offsets, a wheel multiplier. show_rows/show_viewport lay out only what
// is visible. Its state is kept by id (salted with the parent's id) and can be read and written.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "platform/gui/layout/ui.h"

namespace platform::gui {

struct ScrollState {
  Vec2 offset;
  Vec2 content_size;
  Rect inner_rect = Rect::nothing();
  std::array<bool, 2> stuck_to_end{true, true};
  std::optional<Vec2> target;  // animated scroll in progress

  static std::optional<ScrollState> load(Context& ctx, Id id) { return ctx.get_temp<ScrollState>(id); }
  void store(Context& ctx, Id id) const { ctx.insert_temp(id, *this); }
};

struct ScrollSource {
  bool scroll_bar = true;
  bool drag = true;
  bool mouse_wheel = true;
};

struct ScrollAreaOutput {
  Id id;
  ScrollState state;
  Rect inner_rect;
  Vec2 content_size;
  bool state_existed = false;  // false the first frame it is shown
};

class ScrollArea {
 public:
  static ScrollArea vertical() { return ScrollArea(false, true); }
  static ScrollArea horizontal() { return ScrollArea(true, false); }
  static ScrollArea both() { return ScrollArea(true, true); }

  template <typename T>
  ScrollArea& id_salt(const T& salt) {
    salt_ = Id::make(salt);
    return *this;
  }
  ScrollArea& max_width(float w) {
    max_size_.x = w;
    return *this;
  }
  ScrollArea& max_height(float h) {
    max_size_.y = h;
    return *this;
  }
  ScrollArea& min_scrolled_width(float w) {
    min_scrolled_.x = w;
    return *this;
  }
  ScrollArea& min_scrolled_height(float h) {
    min_scrolled_.y = h;
    return *this;
  }
  ScrollArea& auto_shrink(bool x, bool y) {
    auto_shrink_ = {x, y};
    return *this;
  }
  ScrollArea& stick_to_end(bool on) {
    stick_ = on;
    return *this;
  }
  ScrollArea& vertical_scroll_offset(float y) {
    forced_y_ = y;
    return *this;
  }
  ScrollArea& horizontal_scroll_offset(float x) {
    forced_x_ = x;
    return *this;
  }
  ScrollArea& wheel_multiplier(float m) {
    wheel_multiplier_ = m;
    return *this;
  }
  ScrollArea& scroll_source(ScrollSource s) {
    source_ = s;
    return *this;
  }
  ScrollArea& enable_scrolling(bool on) {
    enabled_ = on;
    return *this;
  }

  ScrollAreaOutput show(Ui& ui, const std::function<void(Ui&)>& add) const;
  // `add` gets the visible part of the content, in content coordinates (0,0 is its top-left).
  ScrollAreaOutput show_viewport(Ui& ui, const std::function<void(Ui&, Rect)>& add) const;
  // Rows of one height: `add` lays out rows [first, last).
  ScrollAreaOutput show_rows(Ui& ui, float row_height, size_t total_rows,
                             const std::function<void(Ui&, size_t, size_t)>& add) const;

 private:
  ScrollArea(bool h, bool v) : dirs_{h, v} {}

  std::array<bool, 2> dirs_;
  std::optional<Id> salt_;
  Vec2 max_size_{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
  Vec2 min_scrolled_{64, 64};
  std::array<bool, 2> auto_shrink_{true, true};
  bool stick_ = false;
  std::optional<float> forced_x_, forced_y_;
  float wheel_multiplier_ = 1.0f;
  ScrollSource source_;
  bool enabled_ = true;
};

// Makes the enclosing scroll area bring `rect` into view this frame (align none: as little as needed).
void scroll_to_rect(Context& ctx, Rect rect, std::optional<Align> align, bool animated = true);

}  // namespace platform::gui
