#include "platform/gui/layout/ui.h"

#include <limits>

namespace platform::gui {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

Rect initial_cursor(Rect max, Direction d) {
  switch (d) {
    case Direction::TopDown:
      return {{max.min.x, max.min.y}, {max.max.x, kInf}};
    case Direction::BottomUp:
      return {{max.min.x, -kInf}, {max.max.x, max.max.y}};
    case Direction::LeftToRight:
      return {{max.min.x, max.min.y}, {kInf, max.max.y}};
    case Direction::RightToLeft:
      return {{-kInf, max.min.y}, {max.max.x, max.max.y}};
  }
  return max;
}

Pos2 start_corner(Rect max, Direction d) {
  switch (d) {
    case Direction::BottomUp:
      return max.left_bottom();
    case Direction::RightToLeft:
      return max.right_top();
    default:
      return max.left_top();
  }
}

}  // namespace

Ui::Ui(Context& ctx, LayerId layer, Id id, Rect max_rect, Rect clip_rect, Layout layout)
    : ctx_(&ctx),
      id_(id),
      painter_(ctx.layer_painter(layer)),
      style_(std::make_shared<Style>(ctx.style())),
      layout_(layout),
      max_rect_(max_rect),
      cursor_(initial_cursor(max_rect, layout.main_dir)) {
  painter_.set_clip_rect(clip_rect);
  Pos2 c = start_corner(max_rect, layout.main_dir);
  min_rect_ = {c, c};
}

Style& Ui::style_mut() {
  if (style_.use_count() > 1) style_ = std::make_shared<Style>(*style_);
  return *style_;
}

void Ui::set_enabled(bool enabled) {
  if (enabled_ && !enabled) painter_.multiply_opacity(0.5f);
  enabled_ = enabled_ && enabled;
}

Rect Ui::available_rect_before_wrap() const {
  const Rect& m = max_rect_;
  switch (layout_.main_dir) {
    case Direction::TopDown:
      return {{m.min.x, cursor_.min.y}, {m.max.x, std::max(cursor_.min.y, m.max.y)}};
    case Direction::BottomUp:
      return {{m.min.x, std::min(m.min.y, cursor_.max.y)}, {m.max.x, cursor_.max.y}};
    case Direction::LeftToRight:
      return {{cursor_.min.x, m.min.y}, {std::max(m.max.x, cursor_.min.x), m.max.y}};
    case Direction::RightToLeft:
      return {{std::min(m.min.x, cursor_.max.x), m.min.y}, {cursor_.max.x, m.max.y}};
  }
  return m;
}

Vec2 Ui::available_size_for_child() const { return available_size().max({0, 0}); }

Rect Ui::next_frame(Vec2 desired) const {
  Rect a = available_rect_before_wrap();
  if (layout_.main_justify) {
    if (layout_.is_horizontal()) {
      desired.x = std::max(desired.x, a.width());
    } else {
      desired.y = std::max(desired.y, a.height());
    }
  }
  switch (layout_.main_dir) {
    case Direction::TopDown:
      return {{a.min.x, cursor_.min.y}, {std::max(a.max.x, a.min.x + desired.x), cursor_.min.y + desired.y}};
    case Direction::BottomUp:
      return {{a.min.x, cursor_.max.y - desired.y}, {std::max(a.max.x, a.min.x + desired.x), cursor_.max.y}};
    case Direction::LeftToRight:
      return {{cursor_.min.x, a.min.y}, {cursor_.min.x + desired.x, std::max(a.max.y, a.min.y + desired.y)}};
    case Direction::RightToLeft:
      return {{cursor_.max.x - desired.x, a.min.y}, {cursor_.max.x, std::max(a.max.y, a.min.y + desired.y)}};
  }
  return a;
}

Rect Ui::align_in_frame(Rect frame, Vec2 size) const {
  if (layout_.is_horizontal()) {
    float w = layout_.main_justify ? frame.width() : size.x;
    float x = layout_.main_dir == Direction::RightToLeft ? frame.max.x - w : frame.min.x;
    float h = layout_.cross_justify ? frame.height() : size.y;
    float y = layout_.cross_justify ? frame.min.y : align_in_range(layout_.cross_align, frame.min.y, frame.max.y, h);
    return Rect::from_min_size({x, y}, {w, h});
  }
  float h = layout_.main_justify ? frame.height() : size.y;
  float y = layout_.main_dir == Direction::BottomUp ? frame.max.y - h : frame.min.y;
  float w = layout_.cross_justify ? frame.width() : size.x;
  float x = layout_.cross_justify ? frame.min.x : align_in_range(layout_.cross_align, frame.min.x, frame.max.x, w);
  return Rect::from_min_size({x, y}, {w, h});
}

void Ui::advance_after(Rect frame, Rect widget) {
  (void)frame;
  const Vec2 gap = spacing().item_spacing;
  switch (layout_.main_dir) {
    case Direction::TopDown:
      cursor_.min.y = widget.max.y + gap.y;
      break;
    case Direction::BottomUp:
      cursor_.max.y = widget.min.y - gap.y;
      break;
    case Direction::LeftToRight:
      cursor_.min.x = widget.max.x + gap.x;
      break;
    case Direction::RightToLeft:
      cursor_.max.x = widget.min.x - gap.x;
      break;
  }
  expand_to_include_rect(widget);
}

void Ui::expand_to_include_rect(Rect r) {
  if (r.is_empty()) return;
  min_rect_ = min_rect_.union_with(r);
  max_rect_ = max_rect_.union_with(min_rect_);
}

Rect Ui::allocate_space(Vec2 desired) {
  desired = desired.max({0, 0});
  Rect frame = next_frame(desired);
  Rect rect = align_in_frame(frame, desired);
  advance_after(frame, rect);
  ++auto_id_;
  return rect;
}

std::pair<Rect, Response> Ui::allocate_exact_size(Vec2 size, Sense sense) {
  Id id = next_auto_id();
  Rect rect = allocate_space(size);
  return {rect, interact(rect, id, sense)};
}

std::pair<Rect, Response> Ui::allocate_at_least(Vec2 size, Sense sense) {
  Id id = next_auto_id();
  size = size.max({0, 0});
  Rect frame = next_frame(size);
  Rect rect = align_in_frame(frame, size);
  if (layout_.cross_justify)
    rect = layout_.is_horizontal() ? Rect{{rect.min.x, frame.min.y}, {rect.max.x, frame.max.y}}
                                   : Rect{{frame.min.x, rect.min.y}, {frame.max.x, rect.max.y}};
  advance_after(frame, rect);
  ++auto_id_;
  return {rect, interact(rect, id, sense)};
}

Response Ui::allocate_rect(Rect rect, Sense sense) {
  Id id = next_auto_id();
  ++auto_id_;
  advance_after(rect, rect);
  return interact(rect, id, sense);
}

Response Ui::interact(Rect rect, Id id, Sense sense) {
  WidgetRect w{id, layer_id(), rect, rect.intersect(clip_rect()), sense, enabled_};
  if (!is_visible()) w.interact_rect = Rect::nothing();
  return Response::from(*ctx_, w, ctx_->interact(w));
}

void Ui::add_space(float amount) {
  switch (layout_.main_dir) {
    case Direction::TopDown:
      cursor_.min.y += amount;
      expand_to_include_rect({{min_rect_.min.x, cursor_.min.y - amount}, {min_rect_.min.x, cursor_.min.y}});
      break;
    case Direction::BottomUp:
      cursor_.max.y -= amount;
      expand_to_include_rect({{min_rect_.min.x, cursor_.max.y}, {min_rect_.min.x, cursor_.max.y + amount}});
      break;
    case Direction::LeftToRight:
      cursor_.min.x += amount;
      expand_to_include_rect({{cursor_.min.x - amount, min_rect_.min.y}, {cursor_.min.x, min_rect_.min.y}});
      break;
    case Direction::RightToLeft:
      cursor_.max.x -= amount;
      expand_to_include_rect({{cursor_.max.x, min_rect_.min.y}, {cursor_.max.x + amount, min_rect_.min.y}});
      break;
  }
}

void Ui::set_min_width(float w) {
  if (layout_.main_dir == Direction::RightToLeft) {
    min_rect_.min.x = std::min(min_rect_.min.x, max_rect_.max.x - w);
  } else {
    min_rect_.max.x = std::max(min_rect_.max.x, max_rect_.min.x + w);
  }
  max_rect_ = max_rect_.union_with(min_rect_);
}

void Ui::set_max_width(float w) {
  if (layout_.main_dir == Direction::RightToLeft) {
    max_rect_.min.x = std::max(max_rect_.min.x, max_rect_.max.x - w);
  } else {
    max_rect_.max.x = std::min(max_rect_.max.x, max_rect_.min.x + std::max(w, min_rect_.width()));
  }
  if (!layout_.is_horizontal()) cursor_.max.x = max_rect_.max.x;
}

void Ui::set_min_height(float h) {
  if (layout_.main_dir == Direction::BottomUp) {
    min_rect_.min.y = std::min(min_rect_.min.y, max_rect_.max.y - h);
  } else {
    min_rect_.max.y = std::max(min_rect_.max.y, max_rect_.min.y + h);
  }
  max_rect_ = max_rect_.union_with(min_rect_);
}

void Ui::set_max_height(float h) {
  if (layout_.main_dir == Direction::BottomUp) {
    max_rect_.min.y = std::max(max_rect_.min.y, max_rect_.max.y - h);
  } else {
    max_rect_.max.y = std::min(max_rect_.max.y, max_rect_.min.y + std::max(h, min_rect_.height()));
  }
}

Ui Ui::child_ui(Rect max_rect, Layout layout, std::optional<Id> id_salt) {
  // Children count apart from the widgets' auto ids: a child and a widget before it must not share an id.
  Id id = id_salt ? id_.with(*id_salt) : id_.with(std::string_view("child")).with(child_count_++);
  Ui child = *this;
  child.id_ = id;
  child.layout_ = layout;
  child.max_rect_ = max_rect;
  child.cursor_ = initial_cursor(max_rect, layout.main_dir);
  Pos2 c = start_corner(max_rect, layout.main_dir);
  child.min_rect_ = {c, c};
  child.auto_id_ = 0;
  child.child_count_ = 0;
  return child;
}

}  // namespace platform::gui
