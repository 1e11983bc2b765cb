#include "platform/gui/core/mesh.h"

#include <cassert>

namespace platform::gui {

bool Mesh::is_valid() const {
  if (indices.size() % 3 != 0) return false;
  for (uint32_t i : indices) {
    if (i >= vertices.size()) return false;
  }
  return true;
}

void Mesh::append(const Mesh& other) {
  assert(is_empty() || other.is_empty() || texture_id == other.texture_id);
  if (is_empty()) texture_id = other.texture_id;
  auto base = static_cast<uint32_t>(vertices.size());
  indices.reserve(indices.size() + other.indices.size());
  for (uint32_t i : other.indices) indices.push_back(base + i);
  vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
}

void Mesh::add_rect_with_uv(Rect r, Rect uv, Color32 c) {
  auto base = static_cast<uint32_t>(vertices.size());
  vertices.push_back({r.left_top(), uv.left_top(), c});
  vertices.push_back({r.right_top(), uv.right_top(), c});
  vertices.push_back({r.left_bottom(), uv.left_bottom(), c});
  vertices.push_back({r.right_bottom(), uv.right_bottom(), c});
  add_triangle(base, base + 1, base + 2);
  add_triangle(base + 2, base + 1, base + 3);
}

void Mesh::add_colored_rect(Rect r, Color32 c) { add_rect_with_uv(r, Rect{kWhiteUv, kWhiteUv}, c); }

void Mesh::translate(Vec2 d) {
  for (auto& v : vertices) v.pos += d;
}

Rect Mesh::calc_bounds() const {
  Rect b = Rect::nothing();
  for (const auto& v : vertices) b = b.union_with({v.pos, v.pos});
  return b;
}

}  // namespace platform::gui
