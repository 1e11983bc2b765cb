#include "internal/bidi.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::ui_internal {
namespace {

namespace gui = platform::gui;

struct BidiCloser {
  void operator()(UBiDi* b) const { ubidi_close(b); }
};

bool is_rtl(UChar32 c) {
  const auto d = u_charDirection(c);
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

// The glyphs of one row in visual order, or none when the row needs no change.
std::optional<std::vector<std::size_t>> visual_order(const gui::Row& row) {
  std::vector<UChar> text;
  std::vector<std::size_t> glyph_of_unit;
  bool any_rtl = false;
  for (std::size_t i = 0; i < row.glyphs.size(); ++i) {
    UChar32 c = static_cast<UChar32>(row.glyphs[i].chr);
    if (c < 0 || c > 0x10FFFF || U_IS_SURROGATE(c)) c = 0xFFFD;
    any_rtl = any_rtl || is_rtl(c);
    UChar units[2];
    std::int32_t n = 0;
    U16_APPEND_UNSAFE(units, n, c);
    for (std::int32_t u = 0; u < n; ++u) {
      text.push_back(units[u]);
      glyph_of_unit.push_back(i);
    }
  }
  if (!any_rtl || text.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBiDi, BidiCloser> bidi(ubidi_open());
  if (!bidi) return std::nullopt;
  ubidi_setPara(bidi.get(), text.data(), static_cast<std::int32_t>(text.size()), UBIDI_DEFAULT_LTR, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::vector<std::int32_t> map(text.size());
  ubidi_getVisualMap(bidi.get(), map.data(), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::vector<std::size_t> order;
  std::vector<bool> placed(row.glyphs.size(), false);
  for (std::int32_t logical : map) {
    if (logical < 0) continue;
    const std::size_t g = glyph_of_unit[static_cast<std::size_t>(logical)];
    if (!placed[g]) {
      placed[g] = true;
      order.push_back(g);
    }
  }
  return order;
}

void reorder_row(gui::PlacedRow& placed) {
  if (!placed.row) return;
  auto order = visual_order(*placed.row);
  if (!order) return;
  gui::Row& row = placed.row_mut();
  float x = row.glyphs.empty() ? 0.0f : row.glyphs.front().pos.x;
  for (const gui::Glyph& g : row.glyphs) x = std::min(x, g.pos.x);
  for (std::size_t index : *order) {
    gui::Glyph& g = row.glyphs[index];
    const float dx = x - g.pos.x;
    g.pos.x = x;
    const std::size_t end = std::min<std::size_t>(row.mesh.vertices.size(), g.first_vertex + g.num_vertices);
    for (std::size_t v = g.first_vertex; v < end; ++v) row.mesh.vertices[v].pos.x += dx;
    x += g.advance_width;
  }
  row.mesh_bounds = row.mesh.calc_bounds();
}

}  // namespace

bool has_rtl_characters(std::string_view utf8) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(utf8.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(utf8.data(), i, n, c);
    if (c >= 0 && is_rtl(c)) return true;
  }
  return false;
}

void bidi_reorder(gui::Galley& galley) {
  for (gui::PlacedRow& row : galley.rows) reorder_row(row);
  galley.refresh_bounds();
}

}  // namespace velmora::ui_internal
