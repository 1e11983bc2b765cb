#include "tandrel/emoji/plugin.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

#include "tandrel/emoji/paint.h"
#include "tandrel/emoji/segment.h"

namespace tandrel::emoji {
namespace {

namespace gui = platform::gui;

// Every emoji holds a code point above U+00A8; plain ASCII is passed over without decoding.
bool may_hold_emoji(std::string_view s) {
  if (std::ranges::all_of(s, [](char c) { return uint8_t(c) < 0x80; })) return false;
  for (int32_t i = 0; i < int32_t(s.size());) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, int32_t(s.size()), c);
    if (c > 0xA8) return true;
  }
  return false;
}

char32_t first_code_point(std::string_view s) {
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, int32_t(s.size()), c);
  return c < 0 ? U'\uFFFD' : char32_t(c);
}

bool glyph_shown(const gui::Row& row, const gui::Glyph& g) {
  for (size_t v = g.first_vertex; v < size_t(g.first_vertex) + 4; ++v) {
    if (v >= row.mesh.vertices.size()) return false;
    if (row.mesh.vertices[v].color.a != 0) return true;
  }
  return false;
}

struct Hidden {
  size_t row;
  uint32_t first_vertex;
};

GalleyRewrite unchanged(const std::shared_ptr<const gui::Galley>& galley) { return {galley, false, {}, nullptr, false}; }

// Locates the emoji of a galley and builds its rewrite; `cacheable` turns false while a picture is pending.
GalleyRewrite compute(gui::Context& ctx, const std::shared_ptr<const gui::Galley>& galley,
                      std::optional<gui::Color32> override_color, bool& cacheable) {
  const std::string& text = galley->text();
  std::vector<std::pair<size_t, size_t>> emoji;  // byte ranges
  size_t at = 0;
  for (const Segment& s : segments(text)) {
    if (s.kind == Segment::Kind::Emoji) emoji.emplace_back(at, at + s.text.size());
    at += s.text.size();
  }
  if (emoji.empty()) return unchanged(galley);

  struct Entry {
    size_t row;
    const gui::Glyph* glyph;
    uint32_t key = 0;  // drawing order
  };
  std::vector<Entry> entries;
  for (size_t r = 0; r < galley->rows.size(); ++r) {
    const auto& row = galley->rows[r].row;
    if (!row) continue;
    size_t first = entries.size();
    // Glyphs that draw nothing carry no vertex index of their own: they keep their place after the glyph
    // drawn before them.
    uint32_t key = 0;
    for (const auto& g : row->glyphs) {
      if (g.is_visible()) key = g.first_vertex;
      entries.push_back({r, &g, key});
    }
    std::stable_sort(entries.begin() + ptrdiff_t(first), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
  }
  if (galley->elided && !entries.empty()) entries.pop_back();
  std::vector<size_t> offsets;
  for (int32_t i = 0; i < int32_t(text.size());) {
    int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, int32_t(text.size()), c);
    if (c != '\n') offsets.push_back(size_t(start));
  }
  if (offsets.size() < entries.size()) return unchanged(galley);

  std::vector<PicturePlacement> placements;
  std::vector<Hidden> hidden;
  size_t pair = 0;
  for (auto [begin, end] : emoji) {
    while (pair < entries.size() && offsets[pair] < begin) ++pair;
    size_t first = pair, last = pair;
    while (last < entries.size() && offsets[last] < end) ++last;
    if (first == last) continue;
    if (entries[first].glyph->chr != first_code_point(std::string_view(text).substr(begin, end - begin))) {
      return unchanged(galley);
    }
    std::vector<Entry> kept;
    for (size_t i = first; i < last; ++i) {
      if (!entries[i].glyph->uv_rect.is_empty()) kept.push_back(entries[i]);
    }
    if (kept.empty()) continue;
    bool shown = std::ranges::any_of(kept, [&](const Entry& e) { return glyph_shown(*galley->rows[e.row].row, *e.glyph); });
    if (!shown) continue;

    size_t row_index = entries[first].row;
    const auto& placed = galley->rows[row_index];
    float min_x = INFINITY, max_x = -INFINITY;
    for (size_t i = first; i < last; ++i) {
      if (entries[i].row != row_index) continue;
      min_x = std::min(min_x, entries[i].glyph->pos.x);
      max_x = std::max(max_x, entries[i].glyph->max_x());
    }
    gui::Rect box = gui::Rect::from_min_size(placed.pos + gui::Vec2{min_x, 0}, {max_x - min_x, placed.row->size.y});

    auto lookup = emoji_texture(ctx, std::string_view(text).substr(begin, end - begin));
    if (lookup.kind == PictureLookup::Kind::Pending) {
      cacheable = false;
      continue;
    }
    if (lookup.kind == PictureLookup::Kind::Missing) continue;
    auto size = lookup.texture.size();
    placements.push_back({lookup.texture.id(), fit_picture(box, size[0], size[1])});
    for (const Entry& e : kept) hidden.push_back({e.row, e.glyph->first_vertex});
  }
  if (placements.empty()) return unchanged(galley);

  auto rewritten = std::make_shared<gui::Galley>(*galley);
  for (size_t r = 0; r < rewritten->rows.size(); ++r) {
    bool hides = std::ranges::any_of(hidden, [&](const Hidden& h) { return h.row == r; });
    if (!rewritten->rows[r].row || (!hides && !override_color)) continue;
    gui::Row& row = rewritten->rows[r].row_mut();
    auto& vertices = row.mesh.vertices;
    if (override_color) {
      auto [from, to] = row.glyph_vertex_range;
      for (size_t v = from; v < std::min(to, vertices.size()); ++v) vertices[v].color = *override_color;
    }
    for (const Hidden& h : hidden) {
      if (h.row != r) continue;
      for (size_t v = h.first_vertex; v < std::min<size_t>(size_t(h.first_vertex) + 4, vertices.size()); ++v) {
        vertices[v].color = gui::Color32::transparent();
      }
    }
  }
  return {galley, true, std::move(placements), std::move(rewritten), override_color.has_value()};
}

std::vector<gui::Shape> apply(const GalleyRewrite& rewrite, gui::TextShape& text) {
  text.galley = rewrite.galley;
  if (rewrite.override_baked) text.override_text_color.reset();
  float grey = std::clamp(text.opacity_factor * 255.0f + 0.5f, 0.0f, 255.0f);
  gui::Color32 tint{uint8_t(grey), uint8_t(grey), uint8_t(grey), uint8_t(grey)};
  std::vector<gui::Shape> out;
  for (const auto& p : rewrite.placements) {
    out.push_back(gui::Shape::image(p.texture, p.rect.translate(text.pos.to_vec2()), gui::Rect{{0, 0}, {1, 1}}, tint));
  }
  return out;
}

}  // namespace

std::vector<gui::Shape> EmojiPlugin::rewrite_shape(Cache& current, gui::Shape& shape, Cache& previous,
                                                   gui::Context& ctx) {
  if (auto* list = std::get_if<std::vector<gui::Shape>>(&shape.v)) {
    std::vector<gui::Shape> rebuilt;
    for (auto& member : *list) {
      auto pictures = rewrite_shape(current, member, previous, ctx);
      rebuilt.push_back(std::move(member));
      for (auto& p : pictures) rebuilt.push_back(std::move(p));
    }
    *list = std::move(rebuilt);
    return {};
  }
  auto* text = std::get_if<gui::TextShape>(&shape.v);
  if (text == nullptr || !text->galley || text->angle != 0.0f || !may_hold_emoji(text->galley->text())) return {};

  const auto& c = text->override_text_color;
  GalleyKey key{text->galley.get(),
                c ? (uint64_t(1) << 32) | (uint64_t(c->r) << 24) | (uint64_t(c->g) << 16) | (uint64_t(c->b) << 8) | c->a
                  : 0};
  if (auto node = previous.extract(key)) {
    bool rewritten = node.mapped().rewritten;
    auto& entry = current.insert_or_assign(key, std::move(node.mapped())).first->second;
    if (!rewritten) return {};
    return apply(entry, *text);
  }
  bool cacheable = true;
  GalleyRewrite rewrite = compute(ctx, text->galley, c, cacheable);
  std::vector<gui::Shape> pictures;
  if (rewrite.rewritten) pictures = apply(rewrite, *text);
  if (cacheable) current.insert_or_assign(key, std::move(rewrite));
  return pictures;
}

void EmojiPlugin::output_hook(gui::Context& ctx, gui::FullOutput& output) {
  if (!EmojiFonts::get().has_source()) return;
  Cache previous = std::exchange(cache_, {});
  std::vector<std::pair<size_t, gui::Shape>> pictures;
  for (size_t i = 0; i < output.shapes.size(); ++i) {
    for (auto& p : rewrite_shape(cache_, output.shapes[i].shape, previous, ctx)) pictures.emplace_back(i, std::move(p));
  }
  if (!pictures.empty()) {
    std::vector<gui::ClippedShape> rebuilt;
    rebuilt.reserve(output.shapes.size() + pictures.size());
    size_t next = 0;
    for (size_t i = 0; i < output.shapes.size(); ++i) {
      gui::Rect clip = output.shapes[i].clip_rect;
      rebuilt.push_back(std::move(output.shapes[i]));
      for (; next < pictures.size() && pictures[next].first == i; ++next) {
        rebuilt.push_back({clip, std::move(pictures[next].second)});
      }
    }
    output.shapes = std::move(rebuilt);
  }
  previous.clear();
  output.textures_delta.append(ctx.tex_manager()->take_delta());
}

}  // namespace tandrel::emoji
