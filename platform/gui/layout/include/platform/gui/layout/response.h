// Response: what happened to one widget this pass (hover, clicks, drags, focus, change), with the requests a
// caller makes of it afterwards: focus, scrolling it into view, a tooltip, a context menu, its description
// for assistive technology.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/gui/a11y/a11y.h"
#include "platform/gui/context/context.h"

namespace platform::gui {

class Ui;

// Where a scroll area should bring a rect this pass (set by scroll_to_me / scroll_to_rect).
struct ScrollTarget {
  Rect rect;
  std::optional<Align> align;  // none: the least scrolling that makes it visible
  bool animate = true;
};
inline Id scroll_target_id() { return Id::make("platform::gui::scroll_target"); }

// The interaction flags (hovered, clicked, dragged, focus...) come from the context; `changed` is the
// widget's own.
struct Response : WidgetInteraction {
  Context* ctx = nullptr;
  Id id;
  Rect rect;
  Rect interact_rect;
  LayerId layer;
  Sense sense;
  bool enabled = true;
  bool changed = false;

  static Response from(Context& ctx, const WidgetRect& w, const WidgetInteraction& i);

  void mark_changed() { changed = true; }
  // The context menu's trigger: a secondary click or a long touch.
  bool secondary_or_long_touch() const { return secondary_clicked || long_touched; }
  void request_focus() const;
  void surrender_focus() const;
  // Asks the enclosing scroll area to bring this widget into view (align none: as little as needed).
  void scroll_to_me(std::optional<Align> align = std::nullopt) const;
  Response& on_hover_cursor(CursorIcon icon);
  // Describes the widget to assistive technology: a node while a tree is built, an event when it was
  // clicked, double- or triple-clicked, gained focus or changed. `make` runs only when needed.
  void widget_info(const std::function<a11y::WidgetInfo()>& make) const;
  // Both widgets as one: union of rects, any of the flags.
  Response union_with(const Response& o) const;
};

template <typename R>
struct InnerResponse {
  R inner;
  Response response;
};

template <>
struct InnerResponse<void> {
  Response response;
};

}  // namespace platform::gui
