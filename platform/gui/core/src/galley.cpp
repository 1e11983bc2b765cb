#include "platform/gui/core/galley.h"

#include <cmath>
#include <limits>

namespace platform::gui {
namespace {

// Where the caret stands on either side of glyph i of a row. A visible glyph and the zero-width glyphs that
// follow it (the rest of its cluster) form one unit, so the caret never lands inside a cluster.
struct Edge {
  float x;
  size_t column;
};

template <typename F>
void for_each_edge(const Row& row, F&& f) {
  const auto& g = row.glyphs;
  size_t i = 0;
  while (i < g.size()) {
    size_t j = i + 1;
    while (j < g.size() && g[j].advance_width == 0.0f && !g[j].is_visible()) ++j;
    float left = g[i].pos.x, right = g[i].max_x();
    bool rtl = g[i].rtl != 0;
    f(Edge{left, rtl ? j : i});
    f(Edge{right, rtl ? i : j});
    i = j;
  }
}

size_t column_at_x(const Row& row, float x) {
  size_t best = 0;
  float best_d = std::numeric_limits<float>::infinity();
  for_each_edge(row, [&](Edge e) {
    float d = std::abs(e.x - x);
    if (d < best_d) {
      best_d = d;
      best = e.column;
    }
  });
  return best;
}

}  // namespace

Row& PlacedRow::row_mut() {
  if (!row) {
    row = std::make_shared<Row>();
  } else if (row.use_count() > 1) {
    row = std::make_shared<Row>(*row);
  }
  // Rows are always created non-const, so writing through the sole owner is sound.
  return const_cast<Row&>(*row);
}

const std::string& Galley::text() const {
  static const std::string kEmpty;
  return job ? job->text : kEmpty;
}

size_t Galley::num_chars() const {
  size_t n = 0;
  for (const auto& r : rows) n += r.char_count();
  return n;
}

std::pair<size_t, size_t> Galley::row_and_column(CCursor c) const {
  size_t start = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const PlacedRow& row = rows[r];
    size_t n = row.num_glyphs();
    bool last = r + 1 == rows.size();
    if (c.index < start + n) return {r, c.index - start};
    if (c.index == start + n) {
      // A wrap point belongs to both rows; a newline or the end of text only to this one.
      if (row.ends_with_newline || last || !c.prefer_next_row) return {r, n};
      return {r + 1, 0};
    }
    start += row.char_count();
  }
  if (rows.empty()) return {0, 0};
  return {rows.size() - 1, rows.back().num_glyphs()};
}

Rect Galley::pos_from_cursor(CCursor c) const {
  if (rows.empty()) return Rect::from_min_size({0, 0}, {0, 0});
  auto [r, col] = row_and_column(c);
  const PlacedRow& pr = rows[r];
  float x = 0;
  if (pr.row) {
    const auto& g = pr.row->glyphs;
    if (col < g.size()) {
      x = g[col].rtl ? g[col].max_x() : g[col].pos.x;
    } else if (!g.empty()) {
      x = g.back().rtl ? g.back().pos.x : g.back().max_x();
    }
  }
  float h = pr.row ? pr.row->size.y : 0.0f;
  return Rect::from_min_size({pr.pos.x + x, pr.pos.y}, {0, h});
}

CCursor Galley::cursor_from_pos(Vec2 pos) const {
  if (rows.empty()) return {};
  size_t r = rows.size() - 1;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PlacedRow& pr = rows[i];
    float bottom = pr.pos.y + (pr.row ? pr.row->size.y : 0.0f);
    if (pos.y < bottom) {
      r = i;
      break;
    }
  }
  size_t start = 0;
  for (size_t i = 0; i < r; ++i) start += rows[i].char_count();
  const PlacedRow& pr = rows[r];
  size_t col = pr.row ? column_at_x(*pr.row, pos.x - pr.pos.x) : 0;
  bool continues_wrap = r > 0 && !rows[r - 1].ends_with_newline;
  return {start + col, col == 0 && continues_wrap};
}

CCursor Galley::cursor_begin_of_row(CCursor c) const {
  if (rows.empty()) return {};
  auto [r, col] = row_and_column(c);
  (void)col;
  size_t start = 0;
  for (size_t i = 0; i < r; ++i) start += rows[i].char_count();
  return {start, r > 0 && !rows[r - 1].ends_with_newline};
}

CCursor Galley::cursor_end_of_row(CCursor c) const {
  if (rows.empty()) return {};
  auto [r, col] = row_and_column(c);
  (void)col;
  size_t start = 0;
  for (size_t i = 0; i < r; ++i) start += rows[i].char_count();
  return {start + rows[r].num_glyphs(), false};
}

CCursor Galley::cursor_up_one_row(CCursor c, float h_pos) const {
  auto [r, col] = row_and_column(c);
  (void)col;
  if (r == 0 || rows.empty()) return begin();
  const PlacedRow& above = rows[r - 1];
  float mid_y = above.pos.y + (above.row ? above.row->size.y / 2 : 0.0f);
  return cursor_from_pos({h_pos, mid_y});
}

CCursor Galley::cursor_down_one_row(CCursor c, float h_pos) const {
  auto [r, col] = row_and_column(c);
  (void)col;
  if (rows.empty() || r + 1 >= rows.size()) return end();
  const PlacedRow& below = rows[r + 1];
  float mid_y = below.pos.y + (below.row ? below.row->size.y / 2 : 0.0f);
  return cursor_from_pos({h_pos, mid_y});
}

void Galley::refresh_bounds() {
  rect = Rect::nothing();
  mesh_bounds = Rect::nothing();
  num_vertices = num_indices = 0;
  for (const auto& pr : rows) {
    if (!pr.row) continue;
    rect = rect.union_with(pr.rect());
    if (!pr.row->mesh_bounds.is_empty())
      mesh_bounds = mesh_bounds.union_with(pr.row->mesh_bounds.translate(pr.pos.to_vec2()));
    num_vertices += pr.row->mesh.vertices.size();
    num_indices += pr.row->mesh.indices.size();
  }
  if (rect.is_empty()) rect = Rect::from_min_size({0, 0}, {0, 0});
}

}  // namespace platform::gui
