#include "platform/gui/layout/scroll_area.h"

#include <cmath>

namespace platform::gui {
namespace {

float& axis(Vec2& v, int d) { return d == 0 ? v.x : v.y; }
float axis(const Vec2& v, int d) { return d == 0 ? v.x : v.y; }

// The offset that shows [lo, hi] in a view of `view` starting at `offset`.
float offset_for(float lo, float hi, float view, float offset, std::optional<Align> align) {
  if (!align) {
    if (hi - lo > view || lo < offset) return lo;
    if (hi > offset + view) return hi - view;
    return offset;
  }
  switch (*align) {
    case Align::Min:
      return lo;
    case Align::Center:
      return (lo + hi) / 2 - view / 2;
    case Align::Max:
      return hi - view;
  }
  return offset;
}

}  // namespace

void scroll_to_rect(Context& ctx, Rect rect, std::optional<Align> align, bool animated) {
  ctx.insert_temp(scroll_target_id(), ScrollTarget{rect, align, animated});
}

ScrollAreaOutput ScrollArea::show(Ui& ui, const std::function<void(Ui&)>& add) const {
  return show_viewport(ui, [&](Ui& u, Rect) { add(u); });
}

ScrollAreaOutput ScrollArea::show_rows(Ui& ui, float row_height, size_t total_rows,
                                       const std::function<void(Ui&, size_t, size_t)>& add) const {
  return show_viewport(ui, [&](Ui& u, Rect view) {
    const float step = row_height + u.spacing().item_spacing.y;
    size_t first = size_t(std::clamp(std::floor(view.min.y / step), 0.0f, float(total_rows)));
    size_t last = size_t(std::clamp(std::ceil(view.max.y / step) + 1, 0.0f, float(total_rows)));
    u.add_space(float(first) * step);
    if (last > first) add(u, first, last);
    u.set_min_height(std::max(0.0f, float(total_rows) * step - u.spacing().item_spacing.y));
  });
}

ScrollAreaOutput ScrollArea::show_viewport(Ui& ui, const std::function<void(Ui&, Rect)>& add) const {
  Context& ctx = ui.ctx();
  const Style& style = ui.style();
  const ScrollStyle& ss = style.spacing.scroll;
  const Id id = ui.id().with(salt_.value_or(Id::make("scroll_area")));
  auto loaded = ScrollState::load(ctx, id);
  ScrollState st = loaded.value_or(ScrollState{});
  const float inf = std::numeric_limits<float>::infinity();

  Rect avail = ui.available_rect_before_wrap();
  Vec2 outer{std::min(avail.width(), max_size_.x), std::min(avail.height(), max_size_.y)};
  for (int d = 0; d < 2; ++d) {
    float& o = axis(outer, d);
    if (!std::isfinite(o)) o = std::max(axis(st.content_size, d), axis(min_scrolled_, d));
    if (auto_shrink_[d] && loaded) {
      float want = dirs_[d] ? std::max(axis(st.content_size, d), axis(min_scrolled_, d)) : axis(st.content_size, d);
      o = std::min(o, want);
    }
  }
  const Rect outer_rect = Rect::from_min_size(avail.min, outer);
  Rect inner_rect = outer_rect;
  if (!ss.floating) {
    if (dirs_[1] && st.content_size.y > outer.y) inner_rect.max.x -= ss.bar_width + ss.bar_inner_margin;
    if (dirs_[0] && st.content_size.x > outer.x) inner_rect.max.y -= ss.bar_width + ss.bar_inner_margin;
  }
  const Vec2 view = inner_rect.size();
  Vec2 offset = st.offset;
  auto max_offset = [&](Vec2 content) {
    return Vec2{std::max(0.0f, content.x - view.x), std::max(0.0f, content.y - view.y)};
  };
  Vec2 max_off = max_offset(st.content_size);

  // Dragging the content (registered first, so widgets in it win the pointer).
  if (enabled_ && source_.drag) {
    Response drag = ui.interact(inner_rect, id.with("drag"), Sense::drag_only());
    if (drag.dragged) {
      for (int d = 0; d < 2; ++d) {
        if (!dirs_[d]) continue;
        axis(offset, d) -= axis(drag.drag_delta, d);
        st.stuck_to_end[d] = false;
      }
    }
  }
  // The wheel: the innermost area under the pointer takes what it can use.
  if (enabled_ && source_.mouse_wheel) {
    auto hover = ctx.input_mut([](InputState& i) { return i.pointer().hover_pos; });
    auto top = hover ? ctx.layer_id_at(*hover) : std::nullopt;
    bool over = hover && outer_rect.intersect(ui.clip_rect()).contains(*hover) && (!top || *top == ui.layer_id());
    if (over) {
      ctx.input_mut([&](InputState& in) {
        Vec2 delta = in.smooth_scroll_delta * wheel_multiplier_;
        if (style.always_scroll_the_only_direction && dirs_[0] != dirs_[1]) {
          float sum = delta.x + delta.y;
          delta = dirs_[1] ? Vec2{0, sum} : Vec2{sum, 0};
          if (sum != 0) in.smooth_scroll_delta = {};
        }
        for (int d = 0; d < 2; ++d) {
          float dv = axis(delta, d);
          if (!dirs_[d] || dv == 0) continue;
          float before = axis(offset, d);
          float after = std::clamp(before - dv, 0.0f, axis(max_off, d));
          if (after == before) continue;  // at the limit: let an outer area have it
          axis(offset, d) = after;
          axis(in.smooth_scroll_delta, d) = 0;
          if (dv > 0) st.stuck_to_end[d] = false;
        }
      });
    }
  }
  if (forced_x_) offset.x = *forced_x_;
  if (forced_y_) offset.y = *forced_y_;
  for (int d = 0; d < 2; ++d) {
    if (stick_ && dirs_[d] && st.stuck_to_end[d] && !(d == 0 ? forced_x_ : forced_y_))
      axis(offset, d) = axis(max_off, d);
    axis(offset, d) = std::clamp(axis(offset, d), 0.0f, axis(max_off, d));
  }

  // Content.
  const Rect content_max =
      Rect::from_min_size(inner_rect.min - offset, {dirs_[0] ? inf : view.x, dirs_[1] ? inf : view.y});
  Ui content = ui.child_ui(content_max, ui.layout(), id.with("content"));
  content.set_clip_rect(inner_rect.intersect(ui.clip_rect()));
  ctx.remove_temp<ScrollTarget>(scroll_target_id());
  add(content, Rect::from_min_size({offset.x, offset.y}, view));
  Vec2 content_size = (content.min_rect().max - content_max.min).max({0, 0});
  if (!dirs_[0]) content_size.x = std::min(content_size.x, view.x);
  if (!dirs_[1]) content_size.y = std::min(content_size.y, view.y);
  Vec2 new_max = max_offset(content_size);

  // A widget inside asked to be shown, or the content grew while stuck to its end: lay the frame out again.
  Vec2 wanted = offset;
  if (auto target = ctx.get_temp<ScrollTarget>(scroll_target_id())) {
    ctx.remove_temp<ScrollTarget>(scroll_target_id());
    for (int d = 0; d < 2; ++d) {
      if (!dirs_[d]) continue;
      float lo = (d == 0 ? target->rect.min.x - content_max.min.x : target->rect.min.y - content_max.min.y);
      float hi = (d == 0 ? target->rect.max.x - content_max.min.x : target->rect.max.y - content_max.min.y);
      axis(wanted, d) = offset_for(lo, hi, axis(view, d), axis(offset, d), target->align);
    }
  }
  for (int d = 0; d < 2; ++d) {
    if (stick_ && dirs_[d] && st.stuck_to_end[d]) axis(wanted, d) = axis(new_max, d);
    axis(wanted, d) = std::clamp(axis(wanted, d), 0.0f, axis(new_max, d));
    if (stick_ && dirs_[d]) st.stuck_to_end[d] = axis(wanted, d) >= axis(new_max, d) - 0.5f;
  }
  if (std::abs(wanted.x - offset.x) > 0.5f || std::abs(wanted.y - offset.y) > 0.5f) {
    ctx.request_discard("scroll area moved to show its target");
    ctx.request_repaint();
  }
  offset = wanted;

  // Scroll bars over (floating) or beside the content.
  auto hover = ctx.input_mut([](InputState& i) { return i.pointer().hover_pos; });
  bool pointer_in = hover && outer_rect.contains(*hover);
  for (int d = 0; d < 2; ++d) {
    if (!dirs_[d] || !source_.scroll_bar || axis(content_size, d) <= axis(view, d) + 0.5f) continue;
    float track_len = axis(view, d);
    float handle_len = std::clamp(track_len * track_len / axis(content_size, d), ss.handle_min_length, track_len);
    Rect bar = d == 1 ? Rect{{outer_rect.max.x - ss.bar_width - ss.bar_outer_margin, inner_rect.min.y},
                             {outer_rect.max.x - ss.bar_outer_margin, inner_rect.max.y}}
                      : Rect{{inner_rect.min.x, outer_rect.max.y - ss.bar_width - ss.bar_outer_margin},
                             {inner_rect.max.x, outer_rect.max.y - ss.bar_outer_margin}};
    Response r =
        ui.interact(bar, id.with(d == 0 ? "hbar" : "vbar"), enabled_ ? Sense::click_and_drag() : Sense::hover());
    float range = axis(new_max, d);
    if (r.dragged && range > 0) {
      axis(offset, d) = std::clamp(
          axis(offset, d) + axis(r.drag_delta, d) * range / std::max(1.0f, track_len - handle_len), 0.0f, range);
      if (stick_) st.stuck_to_end[d] = axis(offset, d) >= range - 0.5f;
    }
    float t = range > 0 ? axis(offset, d) / range : 0;
    float start = (d == 1 ? inner_rect.min.y : inner_rect.min.x) + t * (track_len - handle_len);
    bool active = r.hovered || r.dragged;
    float thickness = ss.floating && !active ? ss.floating_width : ss.bar_width;
    Rect handle = d == 1 ? Rect{{bar.max.x - thickness, start}, {bar.max.x, start + handle_len}}
                         : Rect{{start, bar.max.y - thickness}, {start + handle_len, bar.max.y}};
    float handle_opacity = active       ? ss.interact_handle_opacity
                           : pointer_in ? ss.active_handle_opacity
                                        : ss.dormant_handle_opacity;
    float bg_opacity = active       ? ss.interact_background_opacity
                       : pointer_in ? ss.active_background_opacity
                                    : ss.dormant_background_opacity;
    Color32 fg =
        ss.foreground_color ? style.visuals.widgets.inactive.fg_stroke.color : style.visuals.widgets.inactive.bg_fill;
    uint8_t radius = uint8_t(std::min(thickness / 2, 127.0f));
    if (bg_opacity > 0)
      ui.painter().rect_filled(bar, CornerRadius::same(radius),
                               style.visuals.extreme_bg_color.gamma_multiply(bg_opacity));
    if (handle_opacity > 0)
      ui.painter().rect_filled(handle, CornerRadius::same(radius), fg.gamma_multiply(handle_opacity));
  }

  ui.allocate_rect(outer_rect, Sense::hover());
  st.offset = offset;
  st.content_size = content_size;
  st.inner_rect = inner_rect;
  st.store(ctx, id);
  ctx.accessibility_mut([&](a11y::TreeBuilder& b) {
    if (!b.is_building()) return;
    a11y::NodeInfo node;
    node.role = a11y::Role::ScrollArea;
    node.bounds = outer_rect;
    if (dirs_[0]) node.scroll_x = offset.x;
    if (dirs_[1]) node.scroll_y = offset.y;
    b.set_node(id, std::move(node));
  });
  return {id, st, inner_rect, content_size, loaded.has_value()};
}

}  // namespace platform::gui
