// Triangle meshes in points: u32 indices, vertices with uv and premultiplied colour, one texture each.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/core/color.h"
#include "platform/gui/core/geometry.h"
#include "platform/gui/core/texture.h"

namespace platform::gui {

// Where the painter finds an opaque white texel in texture 0 (the font atlas keeps one at its origin).
inline constexpr Pos2 kWhiteUv{0.0f, 0.0f};

struct Vertex {
  Pos2 pos;
  Pos2 uv;
  Color32 color;
  bool operator==(const Vertex&) const = default;
};

struct Mesh {
  std::vector<uint32_t> indices;
  std::vector<Vertex> vertices;
  TextureId texture_id;

  bool is_empty() const { return indices.empty() && vertices.empty(); }
  // Every index points at a vertex and indices come in triangles.
  bool is_valid() const;
  void clear() {
    indices.clear();
    vertices.clear();
  }
  void colored_vertex(Pos2 pos, Color32 c) { vertices.push_back({pos, kWhiteUv, c}); }
  void add_triangle(uint32_t a, uint32_t b, uint32_t c) { indices.insert(indices.end(), {a, b, c}); }
  // Appends another mesh with the same texture.
  void append(const Mesh& other);
  void add_colored_rect(Rect r, Color32 c);
  void add_rect_with_uv(Rect r, Rect uv, Color32 c);
  void translate(Vec2 d);
  Rect calc_bounds() const;
  bool operator==(const Mesh&) const = default;
};

}  // namespace platform::gui
