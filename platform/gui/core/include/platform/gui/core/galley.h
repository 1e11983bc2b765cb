// Laid-out text as the painter sees it: rows of glyphs, each row with its own mesh. Rows are shared between
// galleys and copied on write, so a galley can be adjusted in place without touching cached layouts.
//
// One glyph per character: every character of the job's text except "\n" has exactly one Glyph, rows in
// order and within a row by first_vertex giving logical order. A cluster the shaper drew as one image sits
// on its first character; the others are zero-width and empty. Glyph uv rects and row mesh uvs are in
// font-atlas texels (the tessellator normalises them). Glyphs are laid out left to right in logical order:
// reordering right-to-left runs is the caller's business (byte_offset and rtl are there for it).
//
// Character cursors count every glyph of every row plus one for each row that ends with a newline, so for
// a job laid out with break_on_newline the indices are exactly the characters of the text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/core/geometry.h"
#include "platform/gui/core/mesh.h"
#include "platform/gui/core/text_format.h"

namespace platform::gui {

struct Glyph {
  char32_t chr = 0;
  Pos2 pos;  // pen position on the baseline, relative to the row
  float advance_width = 0;
  float line_height = 0;
  float font_ascent = 0;           // from the top of the glyph's line box down to its baseline
  Rect uv_rect = Rect::nothing();  // in atlas texels; empty for invisible glyphs
  uint32_t first_vertex = 0;
  uint32_t num_vertices = 0;  // 0 or 4
  uint32_t byte_offset = 0;   // in the job's text
  uint8_t rtl = 0;
  uint32_t section_index = 0;

  // The glyph's line box: advance wide, line height tall.
  Rect logical_rect() const { return Rect::from_min_size({pos.x, pos.y - font_ascent}, {advance_width, line_height}); }
  float max_x() const { return pos.x + advance_width; }
  bool is_visible() const { return num_vertices != 0; }
};

struct Row {
  std::vector<Glyph> glyphs;
  Vec2 size;
  Mesh mesh;
  Rect mesh_bounds = Rect::nothing();
  // Vertices holding glyph quads; the rest are backgrounds (before) and underlines/strikethroughs (after).
  std::pair<size_t, size_t> glyph_vertex_range{0, 0};
};

struct PlacedRow {
  Pos2 pos;
  std::shared_ptr<const Row> row;
  bool ends_with_newline = false;

  // Copy-on-write access: clones the row if another galley still shares it.
  Row& row_mut();
  size_t num_glyphs() const { return row ? row->glyphs.size() : 0; }
  // Characters this row accounts for in the cursor model.
  size_t char_count() const { return num_glyphs() + (ends_with_newline ? 1 : 0); }
  Rect rect() const { return Rect::from_min_size(pos, row ? row->size : Vec2{}); }
};

struct CCursor {
  size_t index = 0;
  // At a wrap point the same index ends one row and starts the next; this picks the next.
  bool prefer_next_row = false;
  bool operator==(const CCursor&) const = default;
};

struct CCursorRange {
  CCursor primary;    // where the caret is
  CCursor secondary;  // where the selection started

  static CCursorRange one(CCursor c) { return {c, c}; }
  static CCursorRange two(size_t secondary, size_t primary) { return {{primary}, {secondary}}; }
  bool is_empty() const { return primary.index == secondary.index; }
  size_t min_index() const { return std::min(primary.index, secondary.index); }
  size_t max_index() const { return std::max(primary.index, secondary.index); }
  bool operator==(const CCursorRange&) const = default;
};

struct Galley {
  std::shared_ptr<const LayoutJob> job;
  std::vector<PlacedRow> rows;
  Rect rect = Rect::nothing();
  Rect mesh_bounds = Rect::nothing();
  bool elided = false;
  size_t num_vertices = 0;
  size_t num_indices = 0;

  Vec2 size() const { return rect.size(); }
  const std::string& text() const;
  bool is_empty() const { return text().empty(); }
  // Number of cursor positions minus one: the index just past the last character.
  size_t num_chars() const;

  CCursor begin() const { return {}; }
  CCursor end() const { return {num_chars(), false}; }
  // The cursor nearest to a point given relative to the galley.
  CCursor cursor_from_pos(Vec2 pos) const;
  // The caret rectangle (zero width, the row's height) of a cursor, relative to the galley.
  Rect pos_from_cursor(CCursor cursor) const;
  // Row index and the cursor's place within that row.
  std::pair<size_t, size_t> row_and_column(CCursor cursor) const;
  CCursor cursor_up_one_row(CCursor cursor, float h_pos) const;
  CCursor cursor_down_one_row(CCursor cursor, float h_pos) const;
  CCursor cursor_begin_of_row(CCursor cursor) const;
  CCursor cursor_end_of_row(CCursor cursor) const;
  // Recomputes rect, mesh bounds and counts from the rows (after rows were moved or edited).
  void refresh_bounds();
};

}  // namespace platform::gui
