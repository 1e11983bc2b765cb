// Containers: frames around content, areas (floating layers with an order and an anchor), panels that
// carve the window into top/bottom/left/right/central parts, floating windows, modals, popups, menus,
// context menus and tooltips. Each keeps its state in the context's memory under its id.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/gui/layout/ui.h"

namespace platform::gui {

struct Frame {
  Margin inner_margin;
  Margin outer_margin;
  CornerRadius corner_radius;
  Shadow shadow;
  Color32 fill;
  Stroke stroke;

  static Frame none() { return {}; }
  static Frame group(const Style& s);
  static Frame side_top_panel(const Style& s);
  static Frame central_panel(const Style& s);
  static Frame window(const Style& s);
  static Frame menu(const Style& s);
  static Frame popup(const Style& s);
  // Shadow and frame around a rect.
  Shape shape(Rect r) const;
  void paint(Painter& p, Rect r) const;

  // Runs `add` inside the margins and paints the frame behind what it drew.
  template <typename F>
  auto show(Ui& ui, F&& add) {
    ShapeIdx bg = ui.painter().add_noop();
    Rect avail = outer_margin.shrink_rect(ui.available_rect_before_wrap());
    Ui child = ui.child_ui(inner_margin.shrink_rect(avail), ui.layout());
    auto finish = [&](Ui& c) {
      Rect frame_rect = inner_margin.expand_rect(c.min_rect());
      set_background(ui, bg, frame_rect);
      return ui.allocate_rect(outer_margin.expand_rect(frame_rect), Sense::hover());
    };
    if constexpr (std::is_void_v<std::invoke_result_t<F, Ui&>>) {
      add(child);
      return InnerResponse<void>{finish(child)};
    } else {
      auto inner = add(child);
      return InnerResponse<decltype(inner)>{std::move(inner), finish(child)};
    }
  }

 private:
  void set_background(Ui& ui, ShapeIdx idx, Rect frame_rect) const;
};

// Areas: a layer of their own, in front of the panels.
struct AreaState {
  Pos2 pos;
  Vec2 size;
  bool interactable = true;
};

class Area {
 public:
  explicit Area(Id id) : id_(id) {}
  Area& order(Order o) {
    order_ = o;
    return *this;
  }
  Area& fixed_pos(Pos2 p) {
    fixed_pos_ = p;
    return *this;
  }
  // Placed by an anchor of the screen (and an offset), using the size it had last pass.
  Area& anchor(Align2 a, Vec2 offset) {
    anchor_ = std::make_pair(a, offset);
    return *this;
  }
  Area& movable(bool m) {
    movable_ = m;
    return *this;
  }
  Area& interactable(bool i) {
    interactable_ = i;
    return *this;
  }
  Area& sense(Sense s) {
    sense_ = s;
    return *this;
  }
  // Kept inside the screen.
  Area& constrain(bool c) {
    constrain_ = c;
    return *this;
  }
  Area& default_width(float w) {
    default_width_ = w;
    return *this;
  }
  LayerId layer() const { return {order_, id_}; }

  InnerResponse<void> show(Context& ctx, const std::function<void(Ui&)>& add) const;

 private:
  Id id_;
  Order order_ = Order::Middle;
  std::optional<Pos2> fixed_pos_;
  std::optional<std::pair<Align2, Vec2>> anchor_;
  bool movable_ = false;
  bool interactable_ = true;
  Sense sense_ = Sense::hover();
  bool constrain_ = true;
  std::optional<float> default_width_;
};

// True when the pointer is over an area (a popup, window, tooltip, modal), not a panel.
bool is_pointer_over_area(Context& ctx);

// Panels share out the screen in the order they are shown; the central panel takes what is left.
enum class PanelSide : uint8_t { Top, Bottom, Left, Right };

class Panel {
 public:
  static Panel top(Id id) { return Panel(id, PanelSide::Top); }
  static Panel bottom(Id id) { return Panel(id, PanelSide::Bottom); }
  static Panel left(Id id) { return Panel(id, PanelSide::Left); }
  static Panel right(Id id) { return Panel(id, PanelSide::Right); }
  Panel& frame(Frame f) {
    frame_ = f;
    return *this;
  }
  Panel& exact_size(float s) {
    min_size_ = max_size_ = s;
    default_size_ = s;
    return *this;
  }
  Panel& min_size(float s) {
    min_size_ = s;
    return *this;
  }
  Panel& max_size(float s) {
    max_size_ = s;
    return *this;
  }
  Panel& default_size(float s) {
    default_size_ = s;
    return *this;
  }
  Panel& resizable(bool r) {
    resizable_ = r;
    return *this;
  }
  // Forget the size every frame (the application keeps it instead).
  Panel& discard_state(bool d) {
    discard_state_ = d;
    return *this;
  }
  Panel& show_separator_line(bool s) {
    separator_ = s;
    return *this;
  }
  InnerResponse<void> show(Context& ctx, const std::function<void(Ui&)>& add) const;

 private:
  Panel(Id id, PanelSide side) : id_(id), side_(side) {}
  Id id_;
  PanelSide side_;
  std::optional<Frame> frame_;
  float min_size_ = 20, max_size_ = 1e9f;
  std::optional<float> default_size_;
  bool resizable_ = false;
  bool discard_state_ = false;
  bool separator_ = true;
};

InnerResponse<void> central_panel(Context& ctx, const std::function<void(Ui&)>& add,
                                  std::optional<Frame> frame = std::nullopt);
// The screen less the panels shown so far this pass.
Rect available_rect(Context& ctx);

// Popups: one open at a time (plus the sub-menus inside it), kept in memory by id.
bool is_popup_open(Context& ctx, Id popup);
void open_popup(Context& ctx, Id popup);
void close_popup(Context& ctx);
void toggle_popup(Context& ctx, Id popup);
bool any_popup_open(Context& ctx);
// Shows the popup below `widget` while it is open; a press outside it or Escape closes it.
bool popup_below_widget(Ui& ui, Id popup, const Response& widget, const std::function<void(Ui&)>& add,
                        std::optional<float> width = std::nullopt);
bool popup_at(Context& ctx, Id popup, Pos2 pos, const std::function<void(Ui&)>& add,
              std::optional<float> width = std::nullopt);
// Opens on a secondary click or a long touch of `widget`, at the pointer; true while shown.
bool context_menu(const Response& widget, const std::function<void(Ui&)>& add);
// A row of a menu that opens a sub-menu beside itself.
InnerResponse<bool> menu_button(Ui& ui, const std::string& label, const std::function<void(Ui&)>& add);
// Closes the menu `ui` is in; logs a warning when it is in none.
void close_enclosing_menu(Ui& ui);
bool is_inside_menu(Ui& ui);

// Tooltips after the style's delay; on disabled widgets too.
void on_hover_text(const Response& r, const std::string& text);
void on_disabled_hover_text(const Response& r, const std::string& text);
void on_hover_text_at_pointer(const Response& r, const std::string& text);
void show_tooltip(Context& ctx, Id id, Pos2 at, const std::function<void(Ui&)>& add);

// A backdrop over the whole window that takes the pointer, and framed content centred above everything.
struct ModalOutput {
  Response backdrop;
  Response content;
  // A backdrop click, or a plain Escape while this is the topmost modal and no popup is open (then consumed).
  bool should_close = false;
};

class Modal {
 public:
  explicit Modal(Id id) : id_(id) {}
  Modal& backdrop_color(Color32 c) {
    backdrop_ = c;
    return *this;
  }
  Modal& frame(Frame f) {
    frame_ = f;
    return *this;
  }
  ModalOutput show(Context& ctx, const std::function<void(Ui&)>& add) const;

 private:
  Id id_;
  Color32 backdrop_ = Color32::from_rgba_unmultiplied(0, 0, 0, 110);
  std::optional<Frame> frame_;
};

// A window without a title bar: framed, anchored (centred by default), of a fixed content width.
class FloatingWindow {
 public:
  explicit FloatingWindow(Id id) : id_(id) {}
  FloatingWindow& anchor(Align2 a, Vec2 offset) {
    anchor_ = a;
    offset_ = offset;
    return *this;
  }
  FloatingWindow& fixed_width(float w) {
    width_ = w;
    return *this;
  }
  FloatingWindow& frame(Frame f) {
    frame_ = f;
    return *this;
  }
  InnerResponse<void> show(Context& ctx, const std::function<void(Ui&)>& add) const;

 private:
  Id id_;
  Align2 anchor_ = Align2::center_center();
  Vec2 offset_;
  std::optional<float> width_;
  std::optional<Frame> frame_;
};

// Animations: 0..1 following `value` over `time` seconds with an easing; asks for frames while moving.
float animate_bool_with_time_and_easing(Context& ctx, Id id, bool value, double time,
                                        const std::function<float(float)>& ease);
float animate_bool(Context& ctx, Id id, bool value);
float ease_cubic_in_out(float t);

}  // namespace platform::gui
