#include "platform/gui/layout/response.h"

namespace platform::gui {

Response Response::from(Context& ctx, const WidgetRect& w, const WidgetInteraction& i) {
  Response r;
  static_cast<WidgetInteraction&>(r) = i;
  r.ctx = &ctx;
  r.id = w.id;
  r.rect = w.rect;
  r.interact_rect = w.interact_rect;
  r.layer = w.layer;
  r.sense = w.sense;
  r.enabled = w.enabled;
  return r;
}

void Response::request_focus() const {
  if (ctx != nullptr) ctx->request_focus(id);
}

void Response::surrender_focus() const {
  if (ctx != nullptr) ctx->surrender_focus(id);
}

void Response::scroll_to_me(std::optional<Align> align) const {
  if (ctx != nullptr) ctx->insert_temp(scroll_target_id(), ScrollTarget{rect, align, true});
}

Response& Response::on_hover_cursor(CursorIcon icon) {
  if (hovered && ctx != nullptr) ctx->set_cursor_icon(icon);
  return *this;
}

void Response::widget_info(const std::function<a11y::WidgetInfo()>& make) const {
  if (ctx == nullptr) return;
  bool building = ctx->accessibility_mut([](a11y::TreeBuilder& b) { return b.is_building(); });
  if (!building) return;
  a11y::WidgetInfo info = make();
  a11y::NodeInfo node;
  node.role = info.role;
  node.label = info.label;
  node.value = info.value_text;
  node.enabled = info.enabled;
  node.selected = info.selected;
  node.bounds = rect;
  ctx->accessibility_mut([&](a11y::TreeBuilder& b) {
    using K = a11y::EventKind;
    if (clicked) b.widget_event(K::Clicked, id, info);
    if (double_clicked) b.widget_event(K::DoubleClicked, id, info);
    if (triple_clicked) b.widget_event(K::TripleClicked, id, info);
    if (gained_focus) b.widget_event(K::FocusGained, id, info);
    if (changed) b.widget_event(K::ValueChanged, id, info);
    b.set_node(id, std::move(node));
  });
}

Response Response::union_with(const Response& o) const {
  Response r = *this;
  r.rect = rect.union_with(o.rect);
  r.interact_rect = interact_rect.union_with(o.interact_rect);
  r.contains_pointer |= o.contains_pointer;
  r.hovered |= o.hovered;
  r.clicked |= o.clicked;
  r.secondary_clicked |= o.secondary_clicked;
  r.middle_clicked |= o.middle_clicked;
  r.double_clicked |= o.double_clicked;
  r.triple_clicked |= o.triple_clicked;
  r.long_touched |= o.long_touched;
  r.is_pointer_button_down_on |= o.is_pointer_button_down_on;
  r.drag_started |= o.drag_started;
  r.dragged |= o.dragged;
  r.drag_stopped |= o.drag_stopped;
  r.drag_delta = r.dragged ? (dragged ? drag_delta : o.drag_delta) : Vec2{};
  r.has_focus |= o.has_focus;
  r.gained_focus |= o.gained_focus;
  r.lost_focus |= o.lost_focus;
  r.changed |= o.changed;
  return r;
}

}  // namespace platform::gui
