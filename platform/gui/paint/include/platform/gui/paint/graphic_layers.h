// Per-layer lists of clipped shapes collected during a pass. Shapes can be reserved and filled in later
// (a frame drawn behind content whose size is known only afterwards).
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <vector>

#include "platform/gui/core/layer.h"
#include "platform/gui/core/shape.h"

namespace platform::gui {

struct ShapeIdx {
  size_t value = 0;
  constexpr auto operator<=>(const ShapeIdx&) const = default;
};

class PaintList {
 public:
  ShapeIdx add(Rect clip_rect, Shape shape);
  // Replaces a shape added (or reserved with a noop) earlier in this pass.
  void set(ShapeIdx idx, Rect clip_rect, Shape shape);
  // Moves shapes [start, end) by delta: lets a caller shift what a child painted.
  void translate_range(size_t start, size_t end, Vec2 delta);
  size_t size() const { return shapes_.size(); }
  std::span<const ClippedShape> shapes() const { return shapes_; }
  std::vector<ClippedShape>& shapes_mut() { return shapes_; }
  void clear() { shapes_.clear(); }

 private:
  std::vector<ClippedShape> shapes_;
};

class GraphicLayers {
 public:
  PaintList& list(LayerId layer) { return lists_[layer]; }
  const PaintList* find(LayerId layer) const;
  // Hands out every shape, back to front: by Order, then within an order in `area_order` (layers of that
  // order missing from it come first, by id), then clears.
  std::vector<ClippedShape> drain(std::span<const LayerId> area_order);
  void clear() { lists_.clear(); }

 private:
  std::map<LayerId, PaintList> lists_;
};

}  // namespace platform::gui
