// The reordering pass. Levels and line order come from ICU's UBiDi (UTF-16), mapped back to the job's
// UTF-8 bytes; everything between those and the galley (runs, shifts, decorations, marks, the mesh in
// logical order again) is here.
#include <unicode/ubidi.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "platform/gui/text/text_util.h"
#include "velmora/bidi/bidi.h"

namespace velmora::bidi {
namespace {

namespace gui = platform::gui;
namespace text = platform::gui::text;

constexpr float kEpsilon = 0.01f;
constexpr float kDecorationSlack = 1.5f;

bool is_strong_rtl(char32_t c) {
  auto d = u_charDirection(UChar32(c));
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

bool invisible(const gui::Glyph& g) { return g.advance_width == 0.0f && g.num_vertices == 0; }

struct UBiDiCloser {
  void operator()(UBiDi* p) const { ubidi_close(p); }
};
using BidiPtr = std::unique_ptr<UBiDi, UBiDiCloser>;

void append_utf16(std::vector<UChar>& out, char32_t c) {
  if (c >= 0x10000) {
    out.push_back(UChar(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(UChar(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    out.push_back(UChar(c));
  }
}

// The bidi analysis of one paragraph (between line feeds) of the job text.
struct Paragraph {
  size_t begin = 0, end = 0;       // bytes of the job text
  std::vector<UChar> units;        // kept alive: UBiDi points into it
  std::vector<int32_t> byte_unit;  // per byte of the paragraph plus one: first unit of its character
  struct Part {
    int32_t unit_begin, unit_end;
    UBiDiLevel level;
  };
  std::vector<Part> parts;  // ICU's paragraphs (split at other separators)
  BidiPtr bidi;
  bool ok = false;

  Paragraph(std::string_view all, size_t b, size_t e) : begin(b), end(e) {
    byte_unit.assign(e - b + 1, 0);
    for (size_t pos = b; pos < e;) {
      size_t at = pos;
      char32_t c = text::decode_utf8(all, pos);
      for (size_t k = at; k < pos && k < e; ++k) byte_unit[k - b] = int32_t(units.size());
      append_utf16(units, c);
    }
    byte_unit[e - b] = int32_t(units.size());
    UErrorCode err = U_ZERO_ERROR;
    bidi.reset(ubidi_openSized(int32_t(units.size()), 0, &err));
    if (U_FAILURE(err) || !bidi) return;
    ubidi_setPara(bidi.get(), units.data(), int32_t(units.size()), UBIDI_DEFAULT_LTR, nullptr, &err);
    if (U_FAILURE(err)) return;
    int32_t count = ubidi_countParagraphs(bidi.get());
    for (int32_t i = 0; i < count; ++i) {
      int32_t s = 0, l = 0;
      UBiDiLevel level = 0;
      ubidi_getParagraphByIndex(bidi.get(), i, &s, &l, &level, &err);
      if (U_FAILURE(err)) return;
      parts.push_back({s, l, level});
    }
    ok = true;
  }
  int32_t unit_of(size_t byte) const { return byte_unit[std::clamp(byte, begin, end) - begin]; }
};

// One row's line: its characters with their levels and visual indices.
struct Line {
  size_t begin = 0, end = 0;
  std::vector<size_t> char_byte;    // byte offset of each character
  std::vector<UBiDiLevel> levels;   // per character
  std::vector<int32_t> visual;      // per logical character
  std::vector<uint32_t> byte_char;  // per byte of the line plus one
  UBiDiLevel paragraph_level = 0;

  bool contains(size_t byte) const { return byte >= begin && byte < end; }
  uint32_t char_at(size_t byte) const { return byte_char[byte - begin]; }
};

bool analyse_line(std::string_view all, const Paragraph& p, size_t begin, size_t end, Line& line) {
  line.begin = begin;
  line.end = end;
  std::vector<UBiDiLevel> unit_levels(size_t(std::max(0, p.unit_of(end) - p.unit_of(begin))), 0);
  const int32_t u0 = p.unit_of(begin), u1 = p.unit_of(end);
  bool level_set = false;
  for (const auto& part : p.parts) {
    if (!level_set && u0 >= part.unit_begin && u0 < part.unit_end) {
      line.paragraph_level = part.level;
      level_set = true;
    }
    int32_t a = std::max(u0, part.unit_begin), b = std::min(u1, part.unit_end);
    if (a >= b) continue;
    UErrorCode err = U_ZERO_ERROR;
    BidiPtr sub(ubidi_openSized(b - a, 0, &err));
    if (U_FAILURE(err) || !sub) return false;
    ubidi_setLine(p.bidi.get(), a, b, sub.get(), &err);
    if (U_FAILURE(err)) return false;
    const UBiDiLevel* lv = ubidi_getLevels(sub.get(), &err);
    if (U_FAILURE(err) || lv == nullptr) return false;
    std::copy(lv, lv + (b - a), unit_levels.begin() + (a - u0));
  }
  if (!level_set && !p.parts.empty()) line.paragraph_level = p.parts.back().level;

  line.byte_char.assign(end - begin + 1, 0);
  for (size_t pos = begin; pos < end;) {
    size_t at = pos;
    text::decode_utf8(all, pos);
    uint32_t index = uint32_t(line.char_byte.size());
    for (size_t k = at; k < pos && k < end; ++k) line.byte_char[k - begin] = index;
    line.char_byte.push_back(at);
    line.levels.push_back(unit_levels[size_t(p.unit_of(at) - u0)]);
  }
  line.byte_char[end - begin] = uint32_t(line.char_byte.size());
  line.visual.assign(line.levels.size(), 0);
  if (!line.levels.empty()) ubidi_reorderLogical(line.levels.data(), int32_t(line.levels.size()), line.visual.data());
  return true;
}

struct Run {
  size_t begin, end;  // indices into the kept glyphs
  GlyphKey key;
  bool reversed = false;
  float x0 = 0, width = 0;
};

struct Placement {
  float x0, x1, shift;
  bool decorated;
  // A right-to-left character moved on its own: what covered it from left to right now covers it from
  // right to left, so its decoration edges swap sides.
  bool mirrored;
};

void move_glyph(gui::Row& row, gui::Glyph& g, float dx) {
  g.pos.x += dx;
  for (size_t v = g.first_vertex; v < size_t(g.first_vertex) + g.num_vertices && v < row.mesh.vertices.size(); ++v) {
    row.mesh.vertices[v].pos.x += dx;
  }
}

bool in_glyph_range(const gui::Row& row, size_t v) {
  return v >= row.glyph_vertex_range.first && v < row.glyph_vertex_range.second;
}

bool row_done(const gui::Row& row) {
  if (row.glyphs.empty()) return true;
  bool any_rtl = false;
  for (size_t i = 0; i < row.glyphs.size(); ++i) {
    any_rtl |= row.glyphs[i].rtl != 0;
    if (i > 0 && row.glyphs[i].byte_offset < row.glyphs[i - 1].byte_offset) return false;
  }
  return any_rtl;
}

// Glyph quads back in glyph order (logical after the sort), the index list following the vertices.
void rewrite_mesh_in_glyph_order(gui::Row& row) {
  auto& mesh = row.mesh;
  const auto [first, second] = row.glyph_vertex_range;
  if (first > second || second > mesh.vertices.size()) return;
  size_t painted = 0;
  for (const auto& g : row.glyphs) {
    if (g.num_vertices == 0) continue;
    if (g.num_vertices != 4 || g.first_vertex < first || size_t(g.first_vertex) + 4 > second) return;
    ++painted;
  }
  if (painted * 4 != second - first) return;
  std::vector<gui::Vertex> vertices(mesh.vertices.begin(), mesh.vertices.begin() + ptrdiff_t(first));
  std::vector<uint32_t> remap(mesh.vertices.size());
  std::iota(remap.begin(), remap.end(), 0u);
  for (auto& g : row.glyphs) {
    if (g.num_vertices == 0) continue;
    uint32_t at = uint32_t(vertices.size());
    for (uint32_t k = 0; k < 4; ++k) {
      remap[g.first_vertex + k] = at + k;
      vertices.push_back(mesh.vertices[g.first_vertex + k]);
    }
    g.first_vertex = at;
  }
  vertices.insert(vertices.end(), mesh.vertices.begin() + ptrdiff_t(second), mesh.vertices.end());
  for (auto& i : mesh.indices) {
    if (i < remap.size()) i = remap[i];
  }
  mesh.vertices = std::move(vertices);
  row.glyph_vertex_range.second = first + painted * 4;
}

struct Pass {
  std::string_view text;
  std::vector<bool> boundary;  // per byte plus one: a character starts here
  std::vector<std::pair<size_t, size_t>> decorated;
  std::optional<char32_t> overflow;
  std::unique_ptr<Paragraph> paragraph;

  bool is_decorated(size_t byte) const {
    return std::ranges::any_of(decorated, [&](const auto& r) { return byte >= r.first && byte < r.second; });
  }
  char32_t char_at(size_t byte) const {
    size_t pos = byte;
    return text::decode_utf8(text, pos);
  }
  size_t char_len(size_t byte) const {
    if (byte >= text.size()) return 0;
    size_t pos = byte;
    text::decode_utf8(text, pos);
    return pos - byte;
  }

  void reorder_row(gui::Row& row);
};

void Pass::reorder_row(gui::Row& row) {
  auto& glyphs = row.glyphs;
  // The row's byte range.
  size_t start = SIZE_MAX, end = 0;
  for (const auto& g : glyphs) {
    if (g.byte_offset > text.size() || !boundary[g.byte_offset]) return;
    start = std::min<size_t>(start, g.byte_offset);
    end = std::max(end, g.byte_offset + char_len(g.byte_offset));
  }
  if (start >= end) return;

  // The paragraph, analysed once for all its rows.
  size_t para_begin = start == 0 ? 0 : text.rfind('\n', start - 1);
  para_begin = para_begin == std::string_view::npos || start == 0 ? 0 : para_begin + 1;
  size_t para_end = text.find('\n', start);
  if (para_end == std::string_view::npos) para_end = text.size();
  if (!paragraph || paragraph->begin != para_begin) {
    paragraph = std::make_unique<Paragraph>(text, para_begin, para_end);
  }
  if (!paragraph->ok) return;

  // The line's levels and visual order.
  Line line;
  if (!analyse_line(text, *paragraph, start, std::min(para_end, end), line)) return;

  // Visual keys; elision glyphs set aside.
  std::vector<size_t> kept, elision;
  std::vector<GlyphKey> keys_of(glyphs.size());
  for (size_t i = 0; i < glyphs.size(); ++i) {
    const auto& g = glyphs[i];
    if (overflow && g.chr == *overflow && (g.byte_offset >= text.size() || char_at(g.byte_offset) != *overflow)) {
      elision.push_back(i);
      continue;
    }
    if (line.contains(g.byte_offset)) keys_of[i] = uint32_t(line.visual[line.char_at(g.byte_offset)]);
    kept.push_back(i);
  }
  std::vector<gui::Glyph> kg;
  std::vector<GlyphKey> keys;
  kg.reserve(kept.size());
  for (size_t i : kept) {
    kg.push_back(glyphs[i]);
    keys.push_back(keys_of[i]);
  }

  // Runs: what the shaper reversed already, left-to-right stretches, single right-to-left characters.
  std::vector<Run> runs;
  for (size_t i = 0; i < kg.size();) {
    size_t j = i + 1;
    bool reversed = false;
    if (auto [found, e] = reversed_run_end(kg, keys, i); found) {
      j = e;
      reversed = true;
    } else if (!is_strong_rtl(kg[i].chr)) {
      for (; j < kg.size() && !is_strong_rtl(kg[j].chr); ++j) {
        if (reversed_run_end(kg, keys, j).first) break;
        if (!keys[j]) continue;
        if (!keys[j - 1] || (*keys[j] != *keys[j - 1] && *keys[j] != *keys[j - 1] + 1)) break;
      }
    } else {
      while (j < kg.size() && (kg[j].byte_offset == kg[i].byte_offset || invisible(kg[j]))) ++j;
    }
    runs.push_back({i, j, std::nullopt, reversed});
    i = j;
  }

  // Keys, edges and widths; runs without a key stay where they are.
  for (auto& r : runs) {
    float x0 = INFINITY, x1 = -INFINITY;
    for (size_t k = r.begin; k < r.end; ++k) {
      if (keys[k] && line.contains(kg[k].byte_offset) && (!r.key || *keys[k] < *r.key)) r.key = keys[k];
      x0 = std::min(x0, kg[k].pos.x);
      x1 = std::max(x1, kg[k].max_x());
    }
    r.x0 = x0;
    r.width = x1 - x0;
  }
  std::vector<Run*> order;
  for (auto& r : runs) {
    if (r.key) order.push_back(&r);
  }
  std::ranges::stable_sort(order, [](const Run* a, const Run* b) { return *a->key < *b->key; });

  // Placement from the left edge in visual order.
  float pen = 0;
  std::vector<Placement> placements;
  for (const Run* r : order) {
    float shift = pen - r->x0;
    bool decorated = false;
    for (size_t k = r->begin; k < r->end; ++k) {
      if (std::fabs(shift) > kEpsilon) move_glyph(row, glyphs[kept[k]], shift);
      decorated |= is_decorated(kg[k].byte_offset);
    }
    bool odd =
        line.contains(kg[r->begin].byte_offset) && (line.levels[line.char_at(kg[r->begin].byte_offset)] & 1) != 0;
    placements.push_back({r->x0, r->x0 + r->width, shift, decorated, odd && !r->reversed});
    pen += r->width;
  }

  // An elided right-to-left row ends at its left edge.
  float elided = 0;
  for (size_t i : elision) elided += glyphs[i].advance_width;
  if ((line.paragraph_level & 1) != 0 && elided > kEpsilon) {
    for (size_t i : kept) move_glyph(row, glyphs[i], elided);
    for (auto& p : placements) p.shift += elided;
    float x = 0;
    for (size_t i : elision) {
      move_glyph(row, glyphs[i], x - glyphs[i].pos.x);
      x += glyphs[i].advance_width;
    }
    pen += elided;
  }

  // Backgrounds, underlines and strikethroughs go with their runs; decorated runs win a shared vertex.
  if (std::ranges::any_of(placements, [](const Placement& p) { return std::fabs(p.shift) > kEpsilon; })) {
    auto& vertices = row.mesh.vertices;
    for (size_t v = 0; v < vertices.size(); ++v) {
      if (in_glyph_range(row, v)) continue;
      float x = vertices[v].pos.x;
      const Placement* chosen = nullptr;
      for (const auto& p : placements) {
        if (x < p.x0 - kDecorationSlack || x > p.x1 + kDecorationSlack) continue;
        if (chosen == nullptr) {
          chosen = &p;
        } else if (p.decorated != chosen->decorated) {
          if (p.decorated) chosen = &p;
        } else if (std::fabs((p.x0 + p.x1) / 2 - x) < std::fabs((chosen->x0 + chosen->x1) / 2 - x)) {
          chosen = &p;
        }
      }
      if (chosen == nullptr) continue;
      vertices[v].pos.x = chosen->mirrored ? chosen->x0 + chosen->x1 - x + chosen->shift : x + chosen->shift;
    }
  }

  // Right-to-left marks.
  for (auto& g : glyphs) {
    g.rtl = line.contains(g.byte_offset) && (line.levels[line.char_at(g.byte_offset)] & 1) != 0 ? 1 : 0;
  }

  // Logical order again, the mesh following.
  std::ranges::stable_sort(glyphs, {}, &gui::Glyph::byte_offset);
  rewrite_mesh_in_glyph_order(row);

  // Width.
  float right = 0;
  for (const auto& g : glyphs) right = std::max(right, g.max_x());
  row.size.x = std::max({row.size.x, right, pen});
}

float right_edge(const gui::Row& row) {
  float right = 0;
  for (const auto& g : row.glyphs) right = std::max(right, g.max_x());
  return right;
}

}  // namespace

bool has_strong_rtl(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    // Below U+0590 nothing is right to left.
    if (uint8_t(s[pos]) < 0xD6) {
      ++pos;
      continue;
    }
    if (is_strong_rtl(text::decode_utf8(s, pos))) return true;
  }
  return false;
}

bool first_strong_is_rtl(std::string_view s) {
  size_t depth = 0;
  for (size_t pos = 0; pos < s.size();) {
    switch (u_charDirection(UChar32(text::decode_utf8(s, pos)))) {
      case U_FIRST_STRONG_ISOLATE:
      case U_LEFT_TO_RIGHT_ISOLATE:
      case U_RIGHT_TO_LEFT_ISOLATE:
        ++depth;
        break;
      case U_POP_DIRECTIONAL_ISOLATE:
        if (depth > 0) --depth;
        break;
      case U_BLOCK_SEPARATOR:
        depth = 0;
        break;
      case U_LEFT_TO_RIGHT:
        if (depth == 0) return false;
        break;
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC:
        if (depth == 0) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

std::pair<bool, size_t> reversed_run_end(std::span<const gui::Glyph> glyphs, std::span<const GlyphKey> keys,
                                         size_t start) {
  const size_t n = std::min(glyphs.size(), keys.size());
  if (start >= n) return {false, start};
  auto skip = [&](size_t from, uint32_t byte) {
    while (from < n && (glyphs[from].byte_offset == byte || invisible(glyphs[from]))) ++from;
    return from;
  };
  auto continues = [&](size_t next, size_t prev) {
    return glyphs[next].byte_offset < glyphs[prev].byte_offset && keys[next] && keys[prev] && *keys[next] > *keys[prev];
  };
  size_t prev = start;
  size_t next = skip(start + 1, glyphs[start].byte_offset);
  if (next >= n || !continues(next, prev)) return {false, start + 1};
  while (next < n && continues(next, prev)) {
    prev = next;
    next = skip(next + 1, glyphs[next].byte_offset);
  }
  return {true, next};
}

void reorder_galley_bidi(gui::Galley& galley) {
  if (!galley.job) return;
  const gui::LayoutJob& job = *galley.job;
  // Nothing right to left, or every row already reordered.
  if (!has_strong_rtl(job.text)) return;
  if (std::ranges::all_of(galley.rows, [](const gui::PlacedRow& pr) { return !pr.row || row_done(*pr.row); })) return;

  // Character boundaries and decorated byte ranges.
  Pass pass;
  pass.text = job.text;
  pass.overflow = job.wrap.overflow_character;
  pass.boundary.assign(job.text.size() + 1, false);
  for (size_t pos = 0; pos < job.text.size();) {
    pass.boundary[pos] = true;
    text::decode_utf8(job.text, pos);
  }
  pass.boundary[job.text.size()] = true;
  for (const auto& s : job.sections) {
    const auto& f = s.format;
    bool decorated = (f.underline.width > 0 && !f.underline.color.is_transparent()) ||
                     (f.strikethrough.width > 0 && !f.strikethrough.color.is_transparent()) ||
                     !f.background.is_transparent();
    if (decorated) pass.decorated.push_back(s.byte_range);
  }

  for (auto& pr : galley.rows) {
    if (!pr.row || row_done(*pr.row)) continue;
    pass.reorder_row(pr.row_mut());
  }

  // Right-to-left text is right-aligned to its widest row.
  if (first_strong_is_rtl(job.text)) {
    float width = 0;
    for (const auto& pr : galley.rows) {
      if (pr.row) width = std::max(width, right_edge(*pr.row));
    }
    if (width > 0) {
      for (auto& pr : galley.rows) {
        if (!pr.row) continue;
        if (pr.row->glyphs.empty()) {
          if (width <= kEpsilon || pr.row->mesh.vertices.empty()) continue;
          for (auto& v : pr.row_mut().mesh.vertices) v.pos.x += width;
          continue;
        }
        float shift = width - right_edge(*pr.row);
        if (shift <= kEpsilon) continue;
        gui::Row& row = pr.row_mut();
        for (auto& g : row.glyphs) g.pos.x += shift;
        for (auto& v : row.mesh.vertices) v.pos.x += shift;
        row.size.x = std::max(row.size.x + shift, width);
      }
    }
  }

  // Bounds.
  for (auto& pr : galley.rows) {
    if (pr.row && pr.row.use_count() == 1) pr.row_mut().mesh_bounds = pr.row->mesh.calc_bounds();
  }
  galley.refresh_bounds();
  if (job.round_output_to_gui) galley.rect = gui::round_to_gui(galley.rect);
}

}  // namespace velmora::bidi
