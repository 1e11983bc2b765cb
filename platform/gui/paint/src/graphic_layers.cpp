#include "platform/gui/paint/graphic_layers.h"

#include <algorithm>
#include <cassert>

#include "platform/gui/paint/painter.h"

namespace platform::gui {

ShapeIdx PaintList::add(Rect clip_rect, Shape shape) {
  shapes_.push_back({clip_rect, std::move(shape)});
  return {shapes_.size() - 1};
}

void PaintList::set(ShapeIdx idx, Rect clip_rect, Shape shape) {
  assert(idx.value < shapes_.size());
  if (idx.value >= shapes_.size()) return;
  shapes_[idx.value] = {clip_rect, std::move(shape)};
}

void PaintList::translate_range(size_t start, size_t end, Vec2 delta) {
  end = std::min(end, shapes_.size());
  for (size_t i = start; i < end; ++i) {
    shapes_[i].shape.translate(delta);
    shapes_[i].clip_rect = shapes_[i].clip_rect.translate(delta);
  }
}

const PaintList* GraphicLayers::find(LayerId layer) const {
  auto it = lists_.find(layer);
  return it == lists_.end() ? nullptr : &it->second;
}

std::vector<ClippedShape> GraphicLayers::drain(std::span<const LayerId> area_order) {
  std::vector<ClippedShape> out;
  auto take = [&](PaintList& list) {
    auto& shapes = list.shapes_mut();
    for (auto& s : shapes) {
      if (!s.shape.is_noop()) out.push_back(std::move(s));
    }
    shapes.clear();
  };
  for (Order order : kAllOrders) {
    // Layers not in the area order (plain painters) go first, in id order (the map's order).
    for (auto& [layer, list] : lists_) {
      if (layer.order != order) continue;
      if (std::find(area_order.begin(), area_order.end(), layer) == area_order.end()) take(list);
    }
    for (const LayerId& layer : area_order) {
      if (layer.order != order) continue;
      auto it = lists_.find(layer);
      if (it != lists_.end()) take(it->second);
    }
  }
  lists_.clear();
  return out;
}

Painter Painter::with_layer_id(LayerId layer) const {
  Painter p = *this;
  p.layer_ = layer;
  return p;
}

Painter Painter::with_clip_rect(Rect rect) const {
  Painter p = *this;
  p.clip_ = clip_.intersect(rect);
  return p;
}

void Painter::set_opacity(float opacity) { opacity_ = std::clamp(opacity, 0.0f, 1.0f); }

void Painter::fade(Shape& shape) const {
  if (opacity_ >= 1.0f) return;
  float f = opacity_;
  struct Visitor {
    float f;
    void operator()(std::monostate&) {}
    void operator()(std::vector<Shape>& v) {
      for (auto& s : v) std::visit(*this, s.v);
    }
    void operator()(CircleShape& c) {
      c.fill = c.fill.gamma_multiply(f);
      c.stroke.color = c.stroke.color.gamma_multiply(f);
    }
    void operator()(LineSegmentShape& l) { l.stroke.color = l.stroke.color.gamma_multiply(f); }
    void operator()(PathShape& p) {
      p.fill = p.fill.gamma_multiply(f);
      p.stroke.color = p.stroke.color.gamma_multiply(f);
    }
    void operator()(RectShape& r) {
      r.fill = r.fill.gamma_multiply(f);
      r.stroke.color = r.stroke.color.gamma_multiply(f);
    }
    void operator()(TextShape& t) {
      t.opacity_factor *= f;
      t.underline.color = t.underline.color.gamma_multiply(f);
    }
    void operator()(Mesh& m) {
      for (auto& v : m.vertices) v.color = v.color.gamma_multiply(f);
    }
    void operator()(PaintCallback&) {}
  };
  std::visit(Visitor{f}, shape.v);
}

ShapeIdx Painter::add(Shape shape) {
  auto& list = layers_->list(layer_);
  if (opacity_ <= 0.0f) return list.add(clip_, Shape::noop());  // keep the index valid, draw nothing
  fade(shape);
  return list.add(clip_, std::move(shape));
}

void Painter::set(ShapeIdx idx, Shape shape) {
  if (opacity_ <= 0.0f) return;
  fade(shape);
  layers_->list(layer_).set(idx, clip_, std::move(shape));
}

size_t Painter::layer_size() const { return layers_->list(layer_).size(); }
void Painter::translate_range(size_t start, size_t end, Vec2 delta) {
  layers_->list(layer_).translate_range(start, end, delta);
}

ShapeIdx Painter::rect_filled(Rect r, CornerRadius radius, Color32 fill) {
  return add(Shape::rect_filled(r, radius, fill));
}
ShapeIdx Painter::rect_stroke(Rect r, CornerRadius radius, Stroke stroke, StrokeKind kind) {
  return add(Shape::rect_stroke(r, radius, stroke, kind));
}
ShapeIdx Painter::rect(Rect r, CornerRadius radius, Color32 fill, Stroke stroke, StrokeKind kind) {
  RectShape s;
  s.rect = r;
  s.corner_radius = radius;
  s.fill = fill;
  s.stroke = stroke;
  s.stroke_kind = kind;
  return add(Shape(std::move(s)));
}
ShapeIdx Painter::circle_filled(Pos2 c, float radius, Color32 fill) {
  return add(Shape::circle_filled(c, radius, fill));
}
ShapeIdx Painter::circle_stroke(Pos2 c, float radius, Stroke stroke) {
  return add(Shape::circle_stroke(c, radius, stroke));
}
ShapeIdx Painter::line_segment(Pos2 a, Pos2 b, Stroke stroke) { return add(Shape::line_segment(a, b, stroke)); }
ShapeIdx Painter::image(TextureId tex, Rect r, Rect uv, Color32 tint) { return add(Shape::image(tex, r, uv, tint)); }
ShapeIdx Painter::galley(Pos2 pos, std::shared_ptr<const Galley> g, Color32 fallback_color) {
  TextShape t;
  t.pos = pos;
  t.galley = std::move(g);
  t.fallback_color = fallback_color;
  return add(Shape(std::move(t)));
}

}  // namespace platform::gui
