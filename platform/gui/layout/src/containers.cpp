#include "platform/gui/layout/containers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/log/log.h"

namespace platform::gui {
namespace {

constexpr std::string_view kLogTarget = "platform::gui::containers";
constexpr float kInf = std::numeric_limits<float>::infinity();

struct PassRect {
  uint64_t pass = 0;
  Rect rect;
};

struct PanelState {
  float size = 0;
};

struct PopupState {
  std::optional<Id> open;
  std::optional<Id> submenu;
  Pos2 pos;
  // Opened this pass: the press that opened it must not close it.
  uint64_t opened_pass = 0;
};

struct MenuStack {
  uint64_t pass = 0;
  std::vector<Id> stack;
};

struct ModalStack {
  uint64_t pass = 0;
  std::vector<Id> current, previous;
};

struct AnimState {
  bool value = false;
  double start = 0;
  float from = 0;
  float current = 0;
};

const Id kAvailable = Id::make("platform::gui::available_rect");
const Id kPopups = Id::make("platform::gui::popups");
const Id kMenus = Id::make("platform::gui::menu_stack");
const Id kModals = Id::make("platform::gui::modals");

template <typename T>
T& mem(Context& ctx, Id id) {
  // Called under the context lock only for the duration of the returned reference's use by the caller.
  return ctx.memory_mut([&](Memory& m) -> T& { return m.data.get_temp_mut_or_default<T>(id); });
}

Rect& pass_available(Context& ctx) {
  PassRect& r = mem<PassRect>(ctx, kAvailable);
  uint64_t pass = ctx.cumulative_pass_nr();
  if (r.pass != pass) {
    r.pass = pass;
    r.rect = ctx.input_mut([](InputState& i) { return i.content_rect(); });
  }
  return r.rect;
}

MenuStack& menu_stack(Context& ctx) {
  MenuStack& m = mem<MenuStack>(ctx, kMenus);
  if (m.pass != ctx.cumulative_pass_nr()) {
    m.pass = ctx.cumulative_pass_nr();
    m.stack.clear();
  }
  return m;
}

// Paints wrapped text into a Ui (tooltips and menu rows; the label widgets live in the widgets library).
Response text_row(Ui& ui, const std::string& text, Sense sense, float wrap, Color32 color) {
  auto g = ui.ctx().fonts()->layout(text, ui.style().font(TextStyle::Body), color, wrap);
  auto [rect, resp] = ui.allocate_exact_size(g->size(), sense);
  if (ui.is_rect_visible(rect)) ui.painter().galley(round_to_gui(rect.min), g, color);
  return resp;
}

bool escape_pressed_plain(Context& ctx) {
  return ctx.input_mut([](InputState& i) {
    for (const Event& e : i.events()) {
      const auto* k = std::get_if<KeyEvent>(&e);
      if (k && k->key == Key::Escape && k->pressed && k->modifiers.is_none()) return true;
    }
    return false;
  });
}

// Shows an open popup's area; closes it on a press outside it (and outside `keep`) or on Escape.
bool show_popup_area(Context& ctx, Id popup, Pos2 pos, const std::function<void(Ui&)>& add, std::optional<float> width,
                     Rect keep) {
  Style style = ctx.style();
  Area area(popup);
  area.order(Order::Foreground).fixed_pos(pos).constrain(true);
  if (width) area.default_width(*width);
  MenuStack& stack = menu_stack(ctx);
  stack.stack.push_back(popup);
  auto out = area.show(ctx, [&](Ui& ui) {
    Frame::menu(style).show(ui, [&](Ui& inner) {
      if (width) inner.set_min_width(*width - Frame::menu(style).inner_margin.sum().x);
      add(inner);
    });
  });
  menu_stack(ctx).stack.pop_back();
  PopupState& st = mem<PopupState>(ctx, kPopups);
  if (st.open != popup) return true;  // closed from inside
  const PointerState p = ctx.input_mut([](InputState& i) { return i.pointer(); });
  bool pressed_outside = false;
  if (p.any_pressed && p.interact_pos && st.opened_pass != ctx.cumulative_pass_nr()) {
    Pos2 at = *p.interact_pos;
    bool inside = out.response.rect.contains(at) || keep.contains(at);
    if (st.submenu) {
      if (auto r = ctx.get_temp<AreaState>(*st.submenu)) inside |= Rect::from_min_size(r->pos, r->size).contains(at);
    }
    pressed_outside = !inside;
  }
  if (pressed_outside || (escape_pressed_plain(ctx) && ctx.consume_key(Modifiers::none(), Key::Escape))) {
    close_popup(ctx);
  }
  return true;
}

}  // namespace

Frame Frame::group(const Style& s) {
  Frame f;
  f.inner_margin = Margin::same(6);
  f.corner_radius = s.visuals.widgets.noninteractive.corner_radius;
  f.stroke = s.visuals.widgets.noninteractive.bg_stroke;
  return f;
}

Frame Frame::side_top_panel(const Style& s) {
  Frame f;
  f.inner_margin = Margin::symmetric(8, 2);
  f.fill = s.visuals.panel_fill;
  return f;
}

Frame Frame::central_panel(const Style& s) {
  Frame f;
  f.inner_margin = Margin::same(8);
  f.fill = s.visuals.panel_fill;
  return f;
}

Frame Frame::window(const Style& s) {
  Frame f;
  f.inner_margin = s.spacing.window_margin;
  f.corner_radius = s.visuals.window_corner_radius;
  f.shadow = s.visuals.window_shadow;
  f.fill = s.visuals.window_fill;
  f.stroke = s.visuals.window_stroke;
  return f;
}

Frame Frame::menu(const Style& s) {
  Frame f;
  f.inner_margin = s.spacing.menu_margin;
  f.corner_radius = s.visuals.menu_corner_radius;
  f.shadow = s.visuals.popup_shadow;
  f.fill = s.visuals.window_fill;
  f.stroke = s.visuals.window_stroke;
  return f;
}

Frame Frame::popup(const Style& s) {
  Frame f = menu(s);
  f.inner_margin = s.spacing.window_margin;
  return f;
}

Shape Frame::shape(Rect r) const {
  std::vector<Shape> shapes;
  if (!shadow.color.is_transparent()) shapes.push_back(Shape::shadow(shadow, r, corner_radius));
  RectShape rs;
  rs.rect = r;
  rs.corner_radius = corner_radius;
  rs.fill = fill;
  rs.stroke = stroke;
  shapes.push_back(Shape(rs));
  return Shape(std::move(shapes));
}

void Frame::paint(Painter& p, Rect r) const { p.add(shape(r)); }

void Frame::set_background(Ui& ui, ShapeIdx idx, Rect r) const { ui.painter().set(idx, shape(r)); }

InnerResponse<void> Area::show(Context& ctx, const std::function<void(Ui&)>& add) const {
  const LayerId layer{order_, id_};
  AreaState st = ctx.get_temp<AreaState>(id_).value_or(AreaState{});
  const Rect screen = ctx.screen_rect();
  Pos2 pos = st.pos;
  if (fixed_pos_) {
    pos = *fixed_pos_;
  } else if (anchor_) {
    pos = anchor_->first.align_size_within_rect(st.size, screen).min + anchor_->second;
  }
  if (constrain_) {
    pos.x = std::max(screen.min.x, std::min(pos.x, screen.max.x - st.size.x));
    pos.y = std::max(screen.min.y, std::min(pos.y, screen.max.y - st.size.y));
  }
  pos = round_to_gui(pos);
  Vec2 room = screen.max - pos;
  Rect max_rect = Rect::from_min_size(pos, {default_width_.value_or(room.x), room.y});
  Ui ui(ctx, layer, id_, max_rect, screen);
  // The background senses first, so widgets drawn on the area win the pointer over it.
  Response bg =
      ui.interact(Rect::from_min_size(pos, st.size), id_.with("area"), interactable_ ? sense_ : Sense::hover());
  if (bg.is_pointer_button_down_on || bg.clicked) ctx.move_to_top(layer);
  add(ui);
  Rect used = ui.min_rect();
  if (movable_ && bg.dragged) pos += bg.drag_delta;
  st.pos = pos;
  st.size = used.size();
  st.interactable = interactable_;
  ctx.insert_temp(id_, st);
  ctx.set_area_rect(layer, interactable_ ? used : Rect::nothing());
  bg.rect = used;
  return {bg};
}

bool is_pointer_over_area(Context& ctx) {
  auto pos = ctx.input_mut([](InputState& i) { return i.pointer().hover_pos; });
  if (!pos) return false;
  auto layer = ctx.layer_id_at(*pos);
  return layer && layer->order != Order::Background;
}

Rect available_rect(Context& ctx) { return pass_available(ctx); }

InnerResponse<void> Panel::show(Context& ctx, const std::function<void(Ui&)>& add) const {
  Style style = ctx.style();
  Frame frame = frame_.value_or(Frame::side_top_panel(style));
  Rect avail = pass_available(ctx);
  PanelState st = discard_state_ ? PanelState{} : ctx.get_temp<PanelState>(id_).value_or(PanelState{});
  bool horizontal_cut = side_ == PanelSide::Top || side_ == PanelSide::Bottom;
  float size = st.size > 0 ? st.size : default_size_.value_or(horizontal_cut ? 0.0f : 200.0f);
  size = std::clamp(size, min_size_, std::max(min_size_, max_size_));
  Rect rect = avail;
  switch (side_) {
    case PanelSide::Top:
      rect.max.y = rect.min.y + size;
      break;
    case PanelSide::Bottom:
      rect.min.y = rect.max.y - size;
      break;
    case PanelSide::Left:
      rect.max.x = rect.min.x + size;
      break;
    case PanelSide::Right:
      rect.min.x = rect.max.x - size;
      break;
  }
  const LayerId layer{Order::Background, id_};
  Ui ui(ctx, layer, id_, rect, rect.intersect(ctx.screen_rect()));
  ShapeIdx bg = ui.painter().add_noop();
  Ui inner = ui.child_ui(frame.inner_margin.shrink_rect(rect), Layout::top_down(Align::Min));
  add(inner);
  // Panels whose size is not fixed fit their content across the cut.
  if (horizontal_cut && !default_size_ && st.size <= 0) {
    float want = std::clamp(inner.min_rect().height() + frame.inner_margin.sum().y, min_size_, max_size_);
    if (side_ == PanelSide::Top) rect.max.y = rect.min.y + want;
    if (side_ == PanelSide::Bottom) rect.min.y = rect.max.y - want;
    size = want;
  }
  RectShape fill;
  fill.rect = rect;
  fill.fill = frame.fill;
  ui.painter().set(bg, Shape(fill));
  if (separator_) {
    Stroke line = style.visuals.widgets.noninteractive.bg_stroke;
    Pos2 a, b;
    switch (side_) {
      case PanelSide::Top:
        a = rect.left_bottom(), b = rect.right_bottom();
        break;
      case PanelSide::Bottom:
        a = rect.left_top(), b = rect.right_top();
        break;
      case PanelSide::Left:
        a = rect.right_top(), b = rect.right_bottom();
        break;
      case PanelSide::Right:
        a = rect.left_top(), b = rect.left_bottom();
        break;
    }
    ui.painter().line_segment(a, b, line);
  }
  if (resizable_) {
    float r = style.interaction.resize_grab_radius_side;
    Rect grab;
    switch (side_) {
      case PanelSide::Top:
        grab = {{rect.min.x, rect.max.y - r}, {rect.max.x, rect.max.y + r}};
        break;
      case PanelSide::Bottom:
        grab = {{rect.min.x, rect.min.y - r}, {rect.max.x, rect.min.y + r}};
        break;
      case PanelSide::Left:
        grab = {{rect.max.x - r, rect.min.y}, {rect.max.x + r, rect.max.y}};
        break;
      case PanelSide::Right:
        grab = {{rect.min.x - r, rect.min.y}, {rect.min.x + r, rect.max.y}};
        break;
    }
    Response handle = ui.interact(grab, id_.with("resize"), Sense::drag_only());
    if (handle.hovered || handle.dragged) {
      ctx.set_cursor_icon(horizontal_cut ? CursorIcon::ResizeVertical : CursorIcon::ResizeHorizontal);
    }
    if (handle.dragged) {
      float d = horizontal_cut ? handle.drag_delta.y : handle.drag_delta.x;
      if (side_ == PanelSide::Bottom || side_ == PanelSide::Right) d = -d;
      size = std::clamp(size + d, min_size_, std::max(min_size_, max_size_));
    }
  }
  if (!discard_state_) ctx.insert_temp(id_, PanelState{size});
  Rect& left = pass_available(ctx);
  switch (side_) {
    case PanelSide::Top:
      left.min.y = rect.max.y;
      break;
    case PanelSide::Bottom:
      left.max.y = rect.min.y;
      break;
    case PanelSide::Left:
      left.min.x = rect.max.x;
      break;
    case PanelSide::Right:
      left.max.x = rect.min.x;
      break;
  }
  Response resp = ui.interact(rect, id_.with("panel"), Sense::hover());
  return {resp};
}

InnerResponse<void> central_panel(Context& ctx, const std::function<void(Ui&)>& add, std::optional<Frame> frame) {
  Style style = ctx.style();
  Frame f = frame.value_or(Frame::central_panel(style));
  Rect rect = pass_available(ctx);
  Id id = Id::make("central_panel");
  Ui ui(ctx, {Order::Background, id}, id, rect, rect.intersect(ctx.screen_rect()));
  ui.painter().rect_filled(rect, {}, f.fill);
  Ui inner = ui.child_ui(f.inner_margin.shrink_rect(rect), Layout::top_down(Align::Min));
  add(inner);
  return {ui.interact(rect, id.with("panel"), Sense::hover())};
}

bool is_popup_open(Context& ctx, Id popup) { return mem<PopupState>(ctx, kPopups).open == popup; }

void open_popup(Context& ctx, Id popup) {
  PopupState& st = mem<PopupState>(ctx, kPopups);
  st.open = popup;
  st.submenu.reset();
  st.opened_pass = ctx.cumulative_pass_nr();
}

void close_popup(Context& ctx) {
  PopupState& st = mem<PopupState>(ctx, kPopups);
  st.open.reset();
  st.submenu.reset();
}

void toggle_popup(Context& ctx, Id popup) {
  if (is_popup_open(ctx, popup)) {
    close_popup(ctx);
  } else {
    open_popup(ctx, popup);
  }
}

bool any_popup_open(Context& ctx) { return mem<PopupState>(ctx, kPopups).open.has_value(); }

bool popup_below_widget(Ui& ui, Id popup, const Response& widget, const std::function<void(Ui&)>& add,
                        std::optional<float> width) {
  if (!is_popup_open(ui.ctx(), popup)) return false;
  return show_popup_area(ui.ctx(), popup, widget.rect.left_bottom(), add, width.value_or(widget.rect.width()),
                         widget.rect);
}

bool popup_at(Context& ctx, Id popup, Pos2 pos, const std::function<void(Ui&)>& add, std::optional<float> width) {
  if (!is_popup_open(ctx, popup)) return false;
  return show_popup_area(ctx, popup, pos, add, width, Rect::nothing());
}

bool context_menu(const Response& widget, const std::function<void(Ui&)>& add) {
  if (widget.ctx == nullptr) return false;
  Context& ctx = *widget.ctx;
  Id popup = widget.id.with("context_menu");
  if (widget.secondary_or_long_touch()) {
    open_popup(ctx, popup);
    mem<PopupState>(ctx, kPopups).pos = widget.interact_pointer_pos.value_or(widget.rect.center());
  }
  if (!is_popup_open(ctx, popup)) return false;
  return show_popup_area(ctx, popup, mem<PopupState>(ctx, kPopups).pos, add, std::nullopt, Rect::nothing());
}

bool is_inside_menu(Ui& ui) { return !menu_stack(ui.ctx()).stack.empty(); }

void close_enclosing_menu(Ui& ui) {
  if (!is_inside_menu(ui)) {
    log::warn(kLogTarget, "close_enclosing_menu called outside a menu");
    return;
  }
  close_popup(ui.ctx());
}

InnerResponse<bool> menu_button(Ui& ui, const std::string& label, const std::function<void(Ui&)>& add) {
  Context& ctx = ui.ctx();
  const Style& style = ui.style();
  Id id = ui.make_persistent_id(label).with("menu");
  PopupState& st = mem<PopupState>(ctx, kPopups);
  bool nested = is_inside_menu(ui);
  Vec2 pad = style.spacing.button_padding;
  auto g =
      ctx.fonts()->layout(label + (nested ? "  \u25B8" : ""), style.font(TextStyle::Button), ui.text_color(), kInf);
  Vec2 size{std::max(g->size().x + 2 * pad.x, nested ? ui.available_width() : 0.0f),
            std::max(g->size().y + 2 * pad.y, style.spacing.interact_size.y)};
  auto [rect, resp] = ui.allocate_exact_size(size, Sense::click_only());
  bool open = nested ? st.submenu == id : st.open == id;
  if (nested) {
    if (resp.hovered || resp.clicked) st.submenu = id;
    open = st.submenu == id;
  } else if (resp.clicked) {
    toggle_popup(ctx, id);
    open = is_popup_open(ctx, id);
  }
  if (ui.is_rect_visible(rect)) {
    const WidgetVisuals& w = open           ? style.visuals.widgets.open
                             : resp.hovered ? style.visuals.widgets.hovered
                                            : style.visuals.widgets.inactive;
    if (open || resp.hovered) ui.painter().rect_filled(rect, w.corner_radius, w.weak_bg_fill);
    ui.painter().galley(round_to_gui(Pos2{rect.min.x + pad.x, rect.center().y - g->size().y / 2}), g, w.text_color());
  }
  resp.widget_info([&] { return a11y::WidgetInfo::labeled(a11y::Role::MenuItem, ui.is_enabled(), label); });
  if (open) {
    Pos2 at = nested ? rect.right_top() + Vec2{style.spacing.menu_margin.right, -style.spacing.menu_margin.top}
                     : rect.left_bottom();
    Area area(id);
    area.order(Order::Foreground).fixed_pos(at);
    menu_stack(ctx).stack.push_back(id);
    area.show(ctx, [&](Ui& sub) { Frame::menu(style).show(sub, add); });
    menu_stack(ctx).stack.pop_back();
    if (!nested) {
      // A top-level menu closes like any popup.
      const PointerState p = ctx.input_mut([](InputState& i) { return i.pointer(); });
      if (p.any_pressed && p.interact_pos && !rect.contains(*p.interact_pos) &&
          st.opened_pass != ctx.cumulative_pass_nr()) {
        auto a = ctx.get_temp<AreaState>(id);
        bool inside = a && Rect::from_min_size(a->pos, a->size).contains(*p.interact_pos);
        if (st.submenu) {
          if (auto s = ctx.get_temp<AreaState>(*st.submenu))
            inside |= Rect::from_min_size(s->pos, s->size).contains(*p.interact_pos);
        }
        if (!inside) close_popup(ctx);
      }
    }
  }
  return {open, resp};
}

void show_tooltip(Context& ctx, Id id, Pos2 at, const std::function<void(Ui&)>& add) {
  Style style = ctx.style();
  Area area(id.with("tooltip"));
  area.order(Order::Tooltip).fixed_pos(at).interactable(false).default_width(style.spacing.tooltip_width);
  area.show(ctx, [&](Ui& ui) { Frame::popup(style).show(ui, add); });
}

namespace {

void tooltip_if_due(const Response& r, const std::string& text, bool at_pointer) {
  Context& ctx = *r.ctx;
  Id timer = r.id.with("tooltip_timer");
  if (!r.hovered) {
    ctx.remove_temp<double>(timer);
    return;
  }
  double now = ctx.input_mut([](InputState& i) { return i.time(); });
  double since = ctx.memory_mut([&](Memory& m) { return m.data.get_temp_mut_or_insert_with<double>(timer, now); });
  Style style = ctx.style();
  double wait = style.interaction.tooltip_delay - (now - since);
  if (wait > 0) {
    ctx.request_repaint_after(Duration(wait));
    return;
  }
  Pos2 pos =
      at_pointer && r.interact_pointer_pos ? *r.interact_pointer_pos + Vec2{16, 16} : r.rect.left_bottom() + Vec2{0, 4};
  show_tooltip(ctx, r.id, pos,
               [&](Ui& ui) { text_row(ui, text, Sense::hover(), style.spacing.tooltip_width, ui.text_color()); });
}

}  // namespace

void on_hover_text(const Response& r, const std::string& text) {
  if (r.ctx != nullptr && r.enabled) tooltip_if_due(r, text, false);
}

void on_disabled_hover_text(const Response& r, const std::string& text) {
  if (r.ctx != nullptr && !r.enabled) tooltip_if_due(r, text, false);
}

void on_hover_text_at_pointer(const Response& r, const std::string& text) {
  if (r.ctx != nullptr) tooltip_if_due(r, text, true);
}

ModalOutput Modal::show(Context& ctx, const std::function<void(Ui&)>& add) const {
  ModalOutput out;
  Style style = ctx.style();
  ModalStack& stack = mem<ModalStack>(ctx, kModals);
  uint64_t pass = ctx.cumulative_pass_nr();
  if (stack.pass != pass) {
    stack.previous = std::move(stack.current);
    stack.current.clear();
    stack.pass = pass;
  }
  stack.current.push_back(id_);
  bool topmost = stack.previous.empty() || stack.previous.back() == id_ ||
                 std::find(stack.previous.begin(), stack.previous.end(), id_) == stack.previous.end();
  const Rect screen = ctx.screen_rect();
  Area backdrop(id_.with("backdrop"));
  backdrop.order(Order::Modal).fixed_pos(screen.min).sense(Sense::click_and_drag()).constrain(false);
  out.backdrop = backdrop
                     .show(ctx,
                           [&](Ui& ui) {
                             ui.painter().rect_filled(screen, {}, backdrop_);
                             ui.allocate_space(screen.size());
                           })
                     .response;
  Area content(id_);
  content.order(Order::Modal).anchor(Align2::center_center(), {});
  Frame frame = frame_.value_or(Frame::window(style));
  out.content = content.show(ctx, [&](Ui& ui) { frame.show(ui, add); }).response;
  // Above everything shown before it, from the next pass on (hit-testing this pass keeps the old order).
  ctx.move_to_top(backdrop.layer());
  ctx.move_to_top(content.layer());
  bool escape = topmost && !any_popup_open(ctx) && escape_pressed_plain(ctx);
  if (escape) ctx.consume_key(Modifiers::none(), Key::Escape);
  out.should_close = out.backdrop.clicked || escape;
  return out;
}

InnerResponse<void> FloatingWindow::show(Context& ctx, const std::function<void(Ui&)>& add) const {
  Style style = ctx.style();
  Frame frame = frame_.value_or(Frame::window(style));
  Area area(id_);
  area.order(Order::Foreground).anchor(anchor_, offset_);
  return area.show(ctx, [&](Ui& ui) {
    frame.show(ui, [&](Ui& inner) {
      if (width_) {
        inner.set_min_width(*width_);
        inner.set_max_width(*width_);
      }
      add(inner);
    });
  });
}

float ease_cubic_in_out(float t) { return t < 0.5f ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3.0f) / 2; }

float animate_bool_with_time_and_easing(Context& ctx, Id id, bool value, double time,
                                        const std::function<float(float)>& ease) {
  double now = ctx.input_mut([](InputState& i) { return i.time(); });
  auto existing = ctx.get_temp<AnimState>(id);
  AnimState st = existing.value_or(AnimState{value, now, value ? 1.0f : 0.0f, value ? 1.0f : 0.0f});
  if (st.value != value) {
    st.from = st.current;
    st.value = value;
    st.start = now;
  }
  float target = value ? 1.0f : 0.0f;
  float t = time <= 0 ? 1.0f : float(std::clamp((now - st.start) / time, 0.0, 1.0));
  st.current = st.from + (target - st.from) * (ease ? ease(t) : t);
  if (t < 1.0f) ctx.request_repaint();
  ctx.insert_temp(id, st);
  return st.current;
}

float animate_bool(Context& ctx, Id id, bool value) {
  return animate_bool_with_time_and_easing(ctx, id, value, ctx.style().animation_time, nullptr);
}

}  // namespace platform::gui
