// Tessellation: clipped shapes in points -> triangle meshes and paint callbacks, with feathered
// anti-aliasing (a one-pixel alpha ramp along every edge). Shapes outside their clip rect are culled;
// consecutive shapes sharing clip rect and texture share one mesh.
#pragma once

#include <array>
#include <span>
#include <variant>
#include <vector>

#include "platform/gui/core/shape.h"

namespace platform::gui {

struct TessellationOptions {
  bool feathering = true;
  float feathering_size_in_pixels = 1.0f;
  // Skip shapes whose bounds miss their clip rect.
  bool coarse_tessellation_culling = true;
  // Text meshes carry uvs in font-atlas texels; this is the atlas size they are divided by. {1, 1} takes
  // them as already normalised.
  std::array<float, 2> font_tex_size{1.0f, 1.0f};
};

struct ClippedPrimitive {
  Rect clip_rect;
  std::variant<Mesh, PaintCallback> primitive;
};

class Tessellator {
 public:
  Tessellator(float pixels_per_point, TessellationOptions options);

  // Appends the triangles of `shape` to `out` (whose texture must match if the shape is textured).
  void tessellate_shape(const Shape& shape, Rect clip_rect, std::vector<ClippedPrimitive>& out);

  // Single-shape helpers writing into one mesh (white texture).
  void fill_convex_polygon(std::span<const Pos2> points, Color32 fill, Mesh& out) const;
  void stroke_path(std::span<const Pos2> points, bool closed, Stroke stroke, Mesh& out) const;
  void rect(const RectShape& rect, Mesh& out) const;
  void circle(const CircleShape& circle, Mesh& out) const;
  void text(const TextShape& text, Mesh& out) const;

  float feathering() const { return feather_; }

 private:
  Mesh& mesh_for(TextureId tex, Rect clip_rect, std::vector<ClippedPrimitive>& out) const;

  float ppp_;
  TessellationOptions options_;
  float feather_;  // in points; 0 when feathering is off
};

std::vector<ClippedPrimitive> tessellate_shapes(float pixels_per_point, const TessellationOptions& options,
                                                std::vector<ClippedShape> shapes);

// Points along a rounded rectangle, clockwise on screen from the top-left corner.
void rounded_rect_path(Rect r, CornerRadius radius, float pixels_per_point, std::vector<Pos2>& out);
void circle_path(Pos2 center, float radius, float pixels_per_point, std::vector<Pos2>& out);

}  // namespace platform::gui
