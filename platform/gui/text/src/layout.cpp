// Layout of a job: paragraphs are shaped, cut into rows (ICU line breaks, or anywhere), elided at the row
// limit with the overflow character, placed (row heights, vertical alignment, horizontal alignment,
// justification) and turned into row meshes: backgrounds, glyph quads, then underlines and strikethroughs.
#include <algorithm>
#include <cmath>

#include "engine.h"
#include "platform/gui/text/text_util.h"

namespace platform::gui::text_internal {
namespace {

struct RowSpan {
  std::vector<CharGlyph> glyphs;
  bool ends_with_newline = false;
  bool ends_paragraph = false;
  uint32_t section = 0;  // for the height of an empty row
};

float right_edge(const std::vector<CharGlyph>& g, size_t a, size_t b, float origin) {
  // Trailing white space hangs past the edge and does not count.
  while (b > a && g[b - 1].whitespace) --b;
  return b > a ? g[b - 1].x + g[b - 1].advance - origin : 0.0f;
}

// Start of the cluster holding glyph i.
size_t cluster_start_of(const std::vector<CharGlyph>& g, size_t i) {
  while (i > 0 && !g[i].cluster_start) --i;
  return i;
}

}  // namespace

std::shared_ptr<Galley> Engine::layout(std::shared_ptr<const LayoutJob> job_ptr) {
  const LayoutJob& job = *job_ptr;
  const std::string& text = job.text;
  const float max_width = job.wrap.max_width;
  const bool round = job.round_output_to_gui;
  auto fits = [&](float right) {
    if (!std::isfinite(max_width)) return true;
    return round ? round_to_gui(right) <= round_to_gui(max_width) : right <= max_width + 1e-4f;
  };
  pieces.clear();

  // Paragraphs and rows.
  std::vector<RowSpan> rows;
  bool elided = false;
  size_t elide_byte = text.size();
  auto section_at = [&](size_t byte) -> uint32_t {
    for (size_t s = job.sections.size(); s-- > 0;) {
      if (job.sections[s].byte_range.first <= byte) return uint32_t(s);
    }
    return 0;
  };
  size_t para_begin = 0;
  while (!elided) {
    size_t para_end = job.break_on_newline ? text.find('\n', para_begin) : std::string::npos;
    bool newline = para_end != std::string::npos;
    if (!newline) para_end = text.size();
    ShapedParagraph p = shape_paragraph(job, para_begin, para_end);
    auto& g = p.glyphs;
    if (!job.break_on_newline) {
      // Newlines neither break nor draw.
      std::erase_if(g, [](const CharGlyph& c) { return c.chr == '\n'; });
      p.break_before.assign(g.size() + 1, false);
    }
    size_t start = 0;
    float origin = 0;  // the first row keeps its leading space
    do {
      size_t end = g.size();
      if (std::isfinite(max_width)) {
        size_t best = 0;  // last allowed break after start
        for (size_t i = start; i < g.size(); ++i) {
          if (i > start && (job.wrap.break_anywhere ? g[i].cluster_start : bool(p.break_before[i]))) best = i;
          if (g[i].whitespace || fits(g[i].x + g[i].advance - origin)) continue;
          if (i == start) continue;  // one unit per row at least
          size_t cut = best > start ? best : cluster_start_of(g, i);
          if (cut <= start) {
            cut = start + 1;
            while (cut < g.size() && !g[cut].cluster_start) ++cut;
          }
          end = cut;
          break;
        }
      }
      RowSpan row;
      row.glyphs.assign(g.begin() + ptrdiff_t(start), g.begin() + ptrdiff_t(end));
      row.ends_paragraph = end == g.size();
      row.ends_with_newline = row.ends_paragraph && newline;
      row.section = !row.glyphs.empty() ? row.glyphs.front().section : section_at(para_begin);
      for (auto& c : row.glyphs) c.x -= origin;
      rows.push_back(std::move(row));
      if (rows.size() > job.wrap.max_rows) {
        rows.pop_back();
        elided = true;
        elide_byte = start < g.size() ? g[start].byte : para_end;
        break;
      }
      start = end;
      if (start < g.size()) origin = g[start].x;
    } while (start < g.size());
    if (elided || !newline) break;
    para_begin = para_end + 1;
    if (rows.size() >= job.wrap.max_rows) {
      // More text follows a full set of rows.
      elided = true;
      elide_byte = para_begin;
      if (!rows.empty()) rows.back().ends_with_newline = false;
    }
  }

  if (elided && rows.empty()) elided = false;  // max_rows == 0: nothing shown, nothing to mark
  if (elided && job.wrap.overflow_character) {
    RowSpan& last = rows.back();
    auto& g = last.glyphs;
    uint32_t sec = !g.empty() ? g.back().section : section_at(elide_byte);
    const TextFormat* fmt = sec < job.sections.size() ? &job.sections[sec].format : nullptr;
    CharGlyph over = shape_single(fmt != nullptr ? *fmt : TextFormat{}, sec, *job.wrap.overflow_character,
                                  uint32_t(std::min(elide_byte, text.size())));
    // Drop trailing white space, then whole clusters from the end until the overflow character fits.
    auto row_right = [&] { return g.empty() ? 0.0f : g.back().x + g.back().advance; };
    auto drop_spaces = [&] {
      while (!g.empty() && g.back().whitespace) {
        over.byte = g.back().byte;
        g.pop_back();
      }
    };
    drop_spaces();
    while (!g.empty() && !fits(row_right() + over.advance)) {
      size_t cs = cluster_start_of(g, g.size() - 1);
      over.byte = g[cs].byte;
      g.erase(g.begin() + ptrdiff_t(cs), g.end());
      drop_spaces();
    }
    over.x = row_right();
    g.push_back(over);
    last.ends_with_newline = false;
  }

  // Vertical placement.
  auto galley = std::make_shared<Galley>();
  galley->job = job_ptr;
  galley->elided = elided;
  std::vector<SectionMetrics> metrics(std::max<size_t>(job.sections.size(), 1));
  for (size_t s = 0; s < job.sections.size(); ++s) metrics[s] = section_metrics(job.sections[s].format);
  if (job.sections.empty()) metrics[0] = section_metrics(TextFormat{});

  struct Placed {
    float y, height, width, trailing_free_width;
  };
  std::vector<Placed> placed(rows.size());
  float y = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const RowSpan& row = rows[r];
    float h = 0;
    for (const auto& c : row.glyphs)
      h = std::max(h, metrics[std::min<size_t>(c.section, metrics.size() - 1)].line_height);
    if (row.glyphs.empty()) h = metrics[std::min<size_t>(row.section, metrics.size() - 1)].line_height;
    if (r == 0) h = std::max(h, job.first_row_min_height);
    float width = row.glyphs.empty() ? 0.0f : row.glyphs.back().x + row.glyphs.back().advance;
    placed[r] = {round ? round_to_gui(y) : y, h, width, right_edge(row.glyphs, 0, row.glyphs.size(), 0)};
    y += h;
  }

  // Horizontal alignment within the wrap width (or the widest row) and justification.
  float frame = 0;
  for (const auto& p : placed) frame = std::max(frame, p.trailing_free_width);
  if (std::isfinite(max_width)) frame = max_width;
  for (size_t r = 0; r < rows.size(); ++r) {
    RowSpan& row = rows[r];
    if (job.justify && std::isfinite(max_width) && !row.ends_paragraph && !row.glyphs.empty()) {
      size_t n = row.glyphs.size();
      while (n > 0 && row.glyphs[n - 1].whitespace) --n;
      size_t spaces = 0;
      for (size_t i = 0; i < n; ++i) spaces += row.glyphs[i].whitespace;
      float extra = max_width - placed[r].trailing_free_width;
      if (spaces > 0 && extra > 0) {
        float per = extra / float(spaces), shift = 0;
        for (size_t i = 0; i < row.glyphs.size(); ++i) {
          row.glyphs[i].x += shift;
          if (i < n && row.glyphs[i].whitespace) {
            row.glyphs[i].advance += per;
            shift += per;
          }
        }
        placed[r].width += shift;
        placed[r].trailing_free_width += extra;
      }
    }
  }

  // Rows and meshes.
  const TextureId atlas_id = TextureId::managed(0);
  for (size_t r = 0; r < rows.size(); ++r) {
    const RowSpan& span = rows[r];
    PlacedRow pr;
    float x = align_in_range(job.halign, 0.0f, frame, placed[r].trailing_free_width);
    pr.pos = {round ? round_to_gui(x) : x, placed[r].y};
    pr.ends_with_newline = span.ends_with_newline;
    auto row = std::make_shared<Row>();
    row->size = {placed[r].width, placed[r].height};
    row->mesh.texture_id = atlas_id;
    const float row_h = placed[r].height;
    auto& glyphs = row->glyphs;
    glyphs.reserve(span.glyphs.size());
    for (const CharGlyph& c : span.glyphs) {
      const SectionMetrics& m = metrics[std::min<size_t>(c.section, metrics.size() - 1)];
      const TextFormat* fmt = c.section < job.sections.size() ? &job.sections[c.section].format : nullptr;
      Align valign = fmt != nullptr ? fmt->valign : Align::Min;
      float box_top = align_in_range(valign, 0.0f, row_h, m.line_height);
      Glyph g;
      g.chr = c.chr;
      g.pos = {c.x, box_top + m.ascent};
      g.advance_width = c.advance;
      g.line_height = m.line_height;
      g.font_ascent = m.ascent;
      g.byte_offset = c.byte;
      g.section_index = c.section;
      glyphs.push_back(g);
    }

    Mesh& mesh = row->mesh;
    // Backgrounds: one rect per run of glyphs of one section.
    for (size_t i = 0; i < glyphs.size();) {
      size_t j = i + 1;
      while (j < glyphs.size() && glyphs[j].section_index == glyphs[i].section_index) ++j;
      const TextFormat* fmt =
          glyphs[i].section_index < job.sections.size() ? &job.sections[glyphs[i].section_index].format : nullptr;
      if (fmt != nullptr && !fmt->background.is_transparent()) {
        Rect box = glyphs[i].logical_rect().union_with(glyphs[j - 1].logical_rect());
        mesh.add_colored_rect(box, fmt->background);
      }
      i = j;
    }
    row->glyph_vertex_range.first = mesh.vertices.size();
    for (size_t i = 0; i < glyphs.size(); ++i) {
      Glyph& g = glyphs[i];
      const CharGlyph& c = span.glyphs[i];
      float pen_px = (pr.pos.x + g.pos.x) * ppp;
      AtlasGlyph img = cluster_image(c, pen_px);
      if (img.uv.is_empty()) continue;
      float base_x = subpixel_for(c) ? std::floor(pen_px) : std::round(pen_px);
      float baseline_px = std::round((pr.pos.y + g.pos.y + c.baseline_shift) * ppp);
      Rect quad{
          {(base_x + img.left) / ppp - pr.pos.x, (baseline_px + img.top) / ppp - pr.pos.y},
          {(base_x + img.left + img.width) / ppp - pr.pos.x, (baseline_px + img.top + img.height) / ppp - pr.pos.y}};
      const TextFormat* fmt = c.section < job.sections.size() ? &job.sections[c.section].format : nullptr;
      Color32 color = fmt != nullptr ? fmt->color : Color32::placeholder();
      g.uv_rect = img.uv;
      g.first_vertex = uint32_t(mesh.vertices.size());
      g.num_vertices = 4;
      mesh.add_rect_with_uv(quad, img.uv, color);
      if (fmt != nullptr && fmt->italics) {
        float lean = 0.2f * quad.height();
        mesh.vertices[g.first_vertex].pos.x += lean;
        mesh.vertices[g.first_vertex + 1].pos.x += lean;
      }
    }
    row->glyph_vertex_range.second = mesh.vertices.size();
    // Underlines and strikethroughs over runs of one section.
    for (size_t i = 0; i < glyphs.size();) {
      size_t j = i + 1;
      while (j < glyphs.size() && glyphs[j].section_index == glyphs[i].section_index) ++j;
      const TextFormat* fmt =
          glyphs[i].section_index < job.sections.size() ? &job.sections[glyphs[i].section_index].format : nullptr;
      if (fmt != nullptr) {
        Rect box = glyphs[i].logical_rect().union_with(glyphs[j - 1].logical_rect());
        auto line = [&](const Stroke& s, float at_y) {
          if (s.is_empty()) return;
          float yy = std::round(at_y * ppp) / ppp;
          mesh.add_colored_rect({{box.min.x, yy - s.width / 2}, {box.max.x, yy + s.width / 2}}, s.color);
        };
        line(fmt->underline, box.max.y - fmt->underline.width / 2);
        line(fmt->strikethrough, box.center().y);
      }
      i = j;
    }
    row->mesh_bounds = mesh.calc_bounds();
    pr.row = std::move(row);
    galley->rows.push_back(std::move(pr));
  }
  if (galley->rows.empty()) {
    // No row at all (max_rows of 0): an empty one keeps sizes and cursors defined.
    PlacedRow pr;
    auto row = std::make_shared<Row>();
    row->mesh.texture_id = atlas_id;
    pr.row = std::move(row);
    galley->rows.push_back(std::move(pr));
  }
  galley->refresh_bounds();
  if (round) galley->rect = round_to_gui(galley->rect);
  return galley;
}

}  // namespace platform::gui::text_internal
