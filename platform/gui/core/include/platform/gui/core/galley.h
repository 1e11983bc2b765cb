// Laid-out text as the painter sees it: rows of glyphs, each row with its own mesh. Rows are shared between
// galleys and copied on write, so a galley can be adjusted in place without touching cached layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/gui/core/geometry.h"
#include "platform/gui/core/mesh.h"

namespace platform::gui {

struct Glyph {
  char32_t chr = 0;
  Pos2 pos;  // left edge on the baseline, relative to the row
  float advance_width = 0;
  float line_height = 0;
  float font_ascent = 0;
  Rect uv_rect = Rect::nothing();  // empty for invisible glyphs
  uint32_t first_vertex = 0;
  uint32_t num_vertices = 0;  // 0 or 4
  uint32_t byte_offset = 0;   // in the source text
  uint8_t rtl = 0;
};

struct Row {
  std::vector<Glyph> glyphs;
  Vec2 size;
  Mesh mesh;
  Rect mesh_bounds = Rect::nothing();
  std::pair<size_t, size_t> glyph_vertex_range{0, 0};
};

struct PlacedRow {
  Pos2 pos;
  std::shared_ptr<const Row> row;
  bool ends_with_newline = false;

  // Copy-on-write access: clones the row if another galley still shares it.
  Row& row_mut();
};

struct Galley {
  std::vector<PlacedRow> rows;
  Rect rect = Rect::nothing();
  Rect mesh_bounds = Rect::nothing();
  bool elided = false;
  size_t num_vertices = 0;
  size_t num_indices = 0;

  Vec2 size() const { return rect.size(); }
};

}  // namespace platform::gui
