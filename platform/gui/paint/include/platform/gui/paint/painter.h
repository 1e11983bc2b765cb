// Painter: adds shapes to one layer under one clip rect, faded by an opacity. Cheap to copy; child painters
// narrow the clip rect or change layer. The layers it writes to must outlive it.
#pragma once

#include <memory>

#include "platform/gui/core/shape.h"
#include "platform/gui/paint/graphic_layers.h"

namespace platform::gui {

class Painter {
 public:
  Painter(GraphicLayers& layers, LayerId layer, Rect clip_rect) : layers_(&layers), layer_(layer), clip_(clip_rect) {}

  Painter with_layer_id(LayerId layer) const;
  // A painter whose clip rect is the intersection of this one's with `rect`.
  Painter with_clip_rect(Rect rect) const;
  void set_clip_rect(Rect rect) { clip_ = rect; }
  void set_opacity(float opacity);
  void multiply_opacity(float opacity) { set_opacity(opacity_ * opacity); }
  float opacity() const { return opacity_; }
  LayerId layer_id() const { return layer_; }
  Rect clip_rect() const { return clip_; }
  bool is_visible() const { return opacity_ > 0.0f; }

  ShapeIdx add(Shape shape);
  // Reserves a slot to be filled with set() once the content's size is known.
  ShapeIdx add_noop() { return add(Shape::noop()); }
  void set(ShapeIdx idx, Shape shape);
  // Number of shapes in this painter's layer: the start of a range to translate later.
  size_t layer_size() const;
  void translate_range(size_t start, size_t end, Vec2 delta);

  ShapeIdx rect_filled(Rect r, CornerRadius radius, Color32 fill);
  ShapeIdx rect_stroke(Rect r, CornerRadius radius, Stroke stroke, StrokeKind kind = StrokeKind::Inside);
  ShapeIdx rect(Rect r, CornerRadius radius, Color32 fill, Stroke stroke, StrokeKind kind = StrokeKind::Inside);
  ShapeIdx circle_filled(Pos2 c, float radius, Color32 fill);
  ShapeIdx circle_stroke(Pos2 c, float radius, Stroke stroke);
  ShapeIdx line_segment(Pos2 a, Pos2 b, Stroke stroke);
  ShapeIdx image(TextureId tex, Rect r, Rect uv, Color32 tint);
  ShapeIdx galley(Pos2 pos, std::shared_ptr<const Galley> galley, Color32 fallback_color);

 private:
  void fade(Shape& shape) const;

  GraphicLayers* layers_;
  LayerId layer_;
  Rect clip_;
  float opacity_ = 1.0f;
};

}  // namespace platform::gui
