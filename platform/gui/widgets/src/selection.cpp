#include "selection.h"

#include <algorithm>

namespace platform::gui::widgets_internal {

void paint_selection(Painter& painter, const Galley& galley, Pos2 galley_pos, const CCursorRange& range, Color32 fill) {
  if (range.is_empty()) return;
  const size_t a = range.min_index(), b = range.max_index();
  size_t start = 0;
  for (const auto& pr : galley.rows) {
    const size_t n = pr.num_glyphs();
    const size_t sa = std::max(a, start), sb = std::min(b, start + n);
    const bool newline_selected = pr.ends_with_newline && a <= start + n && b > start + n;
    if (sa <= sb && (sa < sb || newline_selected)) {
      float x0 = galley.pos_from_cursor({sa, sa == start}).min.x;
      float x1 = galley.pos_from_cursor({sb, false}).min.x + (newline_selected ? pr.rect().height() / 4 : 0.0f);
      Rect sel{{galley_pos.x + std::min(x0, x1), galley_pos.y + pr.pos.y},
               {galley_pos.x + std::max(x0, x1), galley_pos.y + pr.rect().max.y}};
      painter.rect_filled(sel, {}, fill);
    }
    start += pr.char_count();
  }
}

}  // namespace platform::gui::widgets_internal
