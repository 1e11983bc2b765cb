// Font sources, instances at variation coordinates, fallback chains and metrics.
#include <freetype/ftmm.h>
#include <hb-ot.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "engine.h"
#include "platform/gui/text/fonts.h"

namespace platform::gui::text_internal {

FaceSource::~FaceSource() {
  if (hb_font != nullptr) hb_font_destroy(hb_font);
  if (hb_face != nullptr) hb_face_destroy(hb_face);
}

bool FaceSource::covers(char32_t c) const {
  hb_codepoint_t gid = 0;
  return hb_font_get_nominal_glyph(hb_font, c, &gid) && gid != 0;
}

FaceInstance::~FaceInstance() {
  if (hb != nullptr) hb_font_destroy(hb);
  if (ft != nullptr) FT_Done_Face(ft);
}

Engine::Engine(FontDefinitions definitions, float pixels_per_point, TextRenderOptions opts)
    : defs(std::move(definitions)), ppp(pixels_per_point > 0 ? pixels_per_point : 1.0f), options(opts) {
  if (FT_Init_FreeType(&ft) != 0) ft = nullptr;
  buffer = hb_buffer_create();
  UErrorCode err = U_ZERO_ERROR;
  line_breaker = ubrk_open(UBRK_LINE, "", nullptr, 0, &err);
  if (U_FAILURE(err)) line_breaker = nullptr;
  for (const auto& [name, data] : defs.font_data) {
    source_index[name] = source_names.size();
    source_names.push_back(name);
  }
  sources.resize(source_names.size());
  source_failed.assign(source_names.size(), false);
}

Engine::~Engine() {
  instances.clear();
  instances_by_key.clear();
  sources.clear();
  if (line_breaker != nullptr) ubrk_close(line_breaker);
  hb_buffer_destroy(buffer);
  if (ft != nullptr) FT_Done_FreeType(ft);
}

FaceSource* Engine::source(size_t i) {
  if (i >= sources.size() || source_failed[i]) return nullptr;
  if (sources[i]) return sources[i].get();
  const FontData& data = defs.font_data.at(source_names[i]);
  auto bytes = data.bytes();
  // Bad font bytes just drop the font from its families.
  if (!inspect_font(bytes, data.index)) {
    source_failed[i] = true;
    return nullptr;
  }
  auto src = std::make_unique<FaceSource>();
  src->name = source_names[i];
  src->data = data;
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  src->hb_face = hb_face_create(blob, data.index);
  hb_blob_destroy(blob);
  hb_face_make_immutable(src->hb_face);
  src->upem = std::max(1u, hb_face_get_upem(src->hb_face));
  src->hb_font = hb_font_create(src->hb_face);
  src->color = hb_ot_color_has_png(src->hb_face) || hb_ot_color_has_layers(src->hb_face);
  sources[i] = std::move(src);
  return sources[i].get();
}

FamilyChain& Engine::chain(const FontFamily& family) {
  auto it = chains.find(family);
  if (it != chains.end()) return it->second;
  FamilyChain c;
  auto fam = defs.families.find(family);
  if (fam != defs.families.end()) {
    for (const auto& name : fam->second) {
      auto si = source_index.find(name);
      if (si != source_index.end()) c.sources.push_back(si->second);
    }
  }
  return chains.emplace(family, std::move(c)).first->second;
}

int32_t Engine::resolve(FamilyChain& c, char32_t ch, bool prefer_color) {
  uint32_t key = uint32_t(ch) | (prefer_color ? 0x80000000u : 0u);
  auto it = c.resolved.find(key);
  if (it != c.resolved.end()) return it->second;
  int32_t found = -1;
  if (prefer_color) {
    for (size_t s : c.sources) {
      FaceSource* src = source(s);
      if (src != nullptr && src->color && src->covers(ch)) {
        found = int32_t(s);
        break;
      }
    }
  }
  if (found < 0) {
    for (size_t s : c.sources) {
      FaceSource* src = source(s);
      if (src != nullptr && src->covers(ch)) {
        found = int32_t(s);
        break;
      }
    }
  }
  c.resolved.emplace(key, found);
  return found;
}

FaceInstance* Engine::instance(size_t s, const FontVariations& format_variations) {
  FaceSource* src = source(s);
  if (src == nullptr) return nullptr;
  // The format's coordinates win over the font's own for the same axis.
  FontVariations coords = src->data.variations;
  for (const auto& [tag, v] : format_variations) {
    auto same = std::find_if(coords.begin(), coords.end(), [&](const auto& p) { return p.first == tag; });
    if (same != coords.end()) {
      same->second = v;
    } else {
      coords.emplace_back(tag, v);
    }
  }
  std::sort(coords.begin(), coords.end());
  auto key = std::make_pair(s, coords);
  auto it = instances_by_key.find(key);
  if (it != instances_by_key.end()) return it->second.get();

  auto inst = std::make_unique<FaceInstance>();
  inst->id = uint32_t(instances.size());
  inst->src = src;
  inst->coords = coords;
  inst->hb = hb_font_create(src->hb_face);
  if (!coords.empty()) {
    std::vector<hb_variation_t> vars;
    for (const auto& [tag, v] : coords) vars.push_back({hb_tag_t(tag), v});
    hb_font_set_variations(inst->hb, vars.data(), unsigned(vars.size()));
  }
  hb_position_t asc = 0, desc = 0, gap = 0;
  hb_ot_metrics_get_position_with_fallback(inst->hb, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &asc);
  hb_ot_metrics_get_position_with_fallback(inst->hb, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &desc);
  hb_ot_metrics_get_position_with_fallback(inst->hb, HB_OT_METRICS_TAG_HORIZONTAL_LINE_GAP, &gap);
  inst->ascender = float(asc);
  inst->descender = float(std::min(desc, 0));
  inst->line_gap = float(std::max(gap, 0));
  if (inst->ascender - inst->descender <= 0) {
    inst->ascender = 0.8f * float(src->upem);
    inst->descender = -0.2f * float(src->upem);
  }
  FaceInstance* raw = inst.get();
  instances.push_back(raw);
  instances_by_key.emplace(std::move(key), std::move(inst));
  return raw;
}

SectionMetrics Engine::section_metrics(const TextFormat& format) {
  SectionMetrics m;
  const float size = std::max(format.font_id.size, 0.0f);
  FamilyChain& c = chain(format.font_id.family);
  FaceInstance* primary = nullptr;
  for (size_t s : c.sources) {
    if ((primary = instance(s, format.variations)) != nullptr) break;
  }
  float asc_pt = 0.8f * size, row_pt = 1.0f * size;
  if (primary != nullptr) {
    float scale = size * primary->src->data.tweak.scale / float(primary->src->upem);
    asc_pt = primary->ascender * scale;
    row_pt = (primary->ascender - primary->descender + primary->line_gap) * scale;
  }
  // Rows and baselines sit on whole pixels so text stays crisp.
  m.size_pt = size;
  m.ascent = std::round(asc_pt * ppp) / ppp;
  float row = std::max(std::round(row_pt * ppp) / ppp, 0.0f);
  m.line_height = format.line_height.value_or(row);
  // A line box taller or shorter than the font's row keeps the font's row centred in it.
  m.ascent += (m.line_height - row) / 2;
  m.italics_shift = format.italics ? 0.2f : 0.0f;
  return m;
}

FontMetrics Engine::metrics(const FontId& font) {
  TextFormat f;
  f.font_id = font;
  SectionMetrics m = section_metrics(f);
  FontMetrics out;
  out.ascent = m.ascent;
  out.row_height = m.line_height;
  FamilyChain& c = chain(font.family);
  for (size_t s : c.sources) {
    if (FaceInstance* inst = instance(s, {})) {
      float scale = font.size * inst->src->data.tweak.scale / float(inst->src->upem);
      out.line_gap = std::round(inst->line_gap * scale * ppp) / ppp;
      break;
    }
  }
  out.descent = out.ascent - out.row_height + out.line_gap;
  return out;
}

}  // namespace platform::gui::text_internal
