#include <algorithm>

#include "velmora/bidi/bidi.h"

namespace velmora::bidi {
namespace {

namespace gui = platform::gui;

}  // namespace

std::shared_ptr<const gui::Galley> layout_bidi(gui::Context& ctx, gui::LayoutJob job) {
  std::shared_ptr<const gui::Galley> laid_out = ctx.fonts()->layout_job(std::move(job));
  // The cached galley itself while there is nothing to move: it keeps its identity from frame to frame.
  if (!has_strong_rtl(laid_out->text())) return laid_out;
  auto own = std::make_shared<gui::Galley>(*laid_out);
  reorder_galley_bidi(*own);
  return own;
}

std::vector<std::pair<size_t, gui::Rect>> range_selection_rects(const gui::Galley& galley, size_t start, size_t end) {
  std::vector<std::pair<size_t, gui::Rect>> out;
  size_t index = 0;
  for (size_t r = 0; r < galley.rows.size(); ++r) {
    const auto& pr = galley.rows[r];
    gui::Rect box = gui::Rect::nothing();
    if (pr.row) {
      for (const auto& g : pr.row->glyphs) {
        if (index >= start && index < end && g.advance_width > 0.01f) {
          gui::Rect glyph =
              gui::Rect::from_min_size({g.pos.x, g.pos.y - g.font_ascent}, {g.advance_width, g.line_height});
          box = box.union_with(glyph.translate(pr.pos.to_vec2()));
        }
        ++index;
      }
    }
    if (pr.ends_with_newline) ++index;
    if (!box.is_empty()) out.emplace_back(r, box);
  }
  return out;
}

}  // namespace velmora::bidi
