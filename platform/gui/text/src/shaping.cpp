// Shaping of one paragraph: characters are given fonts (fallback per character, clusters kept on one font),
// cut into runs of one section, font and script, shaped with HarfBuzz, and folded back to exactly one
// record per character in logical order: a cluster's image and advance on its first character, zero-width
// empty records for the rest.
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>

#include "engine.h"
#include "platform/gui/text/text_util.h"

namespace platform::gui::text_internal {
namespace {

const TextFormat& default_format() {
  static const TextFormat f;
  return f;
}

bool is_control(char32_t c) { return (c < 0x20 && c != '\t') || (c >= 0x7F && c < 0xA0); }

// Characters that belong to the grapheme before them: they stay on that character's font when it has them.
bool is_continuation(char32_t c, char32_t prev) {
  if (c < 0x300) return false;
  if (prev == 0x200D) return true;
  int gcb = u_getIntPropertyValue(UChar32(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
  if (gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ || gcb == U_GCB_SPACING_MARK) return true;
  return gcb == U_GCB_REGIONAL_INDICATOR && prev >= 0x1F1E6 && prev <= 0x1F1FF;
}

bool prefers_emoji_presentation(char32_t c, char32_t next) {
  if (next == 0xFE0E) return false;
  if (next == 0xFE0F || next == 0x20E3) return true;
  return c >= 0x231A && u_hasBinaryProperty(UChar32(c), UCHAR_EMOJI_PRESENTATION);
}

bool is_default_ignorable(char32_t c) {
  return c >= 0xAD && u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

UScriptCode script_of(char32_t c) {
  if (c < 0x80) {
    bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return letter ? USCRIPT_LATIN : USCRIPT_COMMON;
  }
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode s = uscript_getScript(UChar32(c), &err);
  return U_FAILURE(err) ? USCRIPT_COMMON : s;
}

hb_script_t hb_script_of(UScriptCode s) {
  const char* name = uscript_getShortName(s);
  return name != nullptr ? hb_script_from_string(name, -1) : HB_SCRIPT_COMMON;
}

// The UTF-16 form of a paragraph with the character index of each unit, for ICU's line breaker.
void line_breaks(UBreakIterator* bi, const std::vector<uint32_t>& cps, std::vector<bool>& out) {
  out.assign(cps.size() + 1, false);
  if (bi == nullptr || cps.empty()) return;
  std::vector<UChar> units;
  std::vector<uint32_t> unit_char;
  units.reserve(cps.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    uint32_t c = cps[i];
    if (c >= 0x10000) {
      units.push_back(UChar(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(UChar(0xDC00 + ((c - 0x10000) & 0x3FF)));
      unit_char.push_back(uint32_t(i));
      unit_char.push_back(uint32_t(i));
    } else {
      units.push_back(UChar(c));
      unit_char.push_back(uint32_t(i));
    }
  }
  unit_char.push_back(uint32_t(cps.size()));
  UErrorCode err = U_ZERO_ERROR;
  ubrk_setText(bi, units.data(), int32_t(units.size()), &err);
  if (U_FAILURE(err)) return;
  for (int32_t b = ubrk_first(bi); b != UBRK_DONE; b = ubrk_next(bi)) out[unit_char[size_t(b)]] = true;
  ubrk_setText(bi, nullptr, 0, &err);
}

}  // namespace

size_t ClusterKeyHash::operator()(const ClusterKey& k) const {
  uint64_t h = (uint64_t(k.instance) << 40) ^ (uint64_t(k.size) << 8) ^ (uint64_t(k.bin) << 4) ^ k.flags;
  for (const auto& p : k.pieces) {
    h ^= uint64_t(p.gid) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= (uint64_t(uint32_t(p.dx)) << 32 | uint32_t(p.dy)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  h *= 0xbf58476d1ce4e5b9ull;
  return size_t(h ^ (h >> 31));
}

ShapedParagraph Engine::shape_paragraph(const LayoutJob& job, size_t begin, size_t end) {
  ShapedParagraph out;
  const std::string& text = job.text;
  const size_t num_sections = job.sections.size();
  auto format_of = [&](uint32_t s) -> const TextFormat& {
    return s < num_sections ? job.sections[s].format : default_format();
  };

  // Characters and their sections; bytes no section covers keep the section before them.
  std::vector<uint32_t> cps, bytes, secs;
  size_t si = 0;
  for (size_t pos = begin; pos < end;) {
    size_t b = pos;
    char32_t c = text::decode_utf8(text, pos);
    while (si < num_sections && job.sections[si].byte_range.second <= b) ++si;
    uint32_t s = si < num_sections && job.sections[si].byte_range.first <= b ? uint32_t(si)
                 : si > 0                                                    ? uint32_t(si - 1)
                                                                             : 0;
    if (num_sections > 0 && s >= num_sections) s = uint32_t(num_sections - 1);
    cps.push_back(c);
    bytes.push_back(uint32_t(b));
    secs.push_back(s);
  }
  const size_t n = cps.size();
  out.glyphs.resize(n);

  // Fonts: fallback per character; the rest of a cluster stays on its first character's font.
  std::vector<int32_t> src(n, -1);
  std::vector<FamilyChain*> chain_of(std::max<size_t>(num_sections, 1), nullptr);
  for (size_t i = 0; i < n; ++i) {
    char32_t c = cps[i];
    uint32_t s = secs[i];
    FamilyChain*& ch = chain_of[std::min<size_t>(s, chain_of.size() - 1)];
    if (ch == nullptr) ch = &chain(format_of(s).font_id.family);
    if (i > 0 && secs[i - 1] == s && src[i - 1] >= 0 && is_continuation(c, cps[i - 1])) {
      FaceSource* prev = source(size_t(src[i - 1]));
      if (prev != nullptr && (prev->covers(c) || is_default_ignorable(c))) {
        src[i] = src[i - 1];
        continue;
      }
    }
    char32_t next = i + 1 < n ? cps[i + 1] : 0;
    bool maybe_emoji = c >= 0x80 || next == 0xFE0F || next == 0x20E3;
    src[i] = resolve(*ch, c, maybe_emoji && prefers_emoji_presentation(c, next));
    if (src[i] < 0) {
      // Nobody has it: the family's first font draws its replacement glyph (or hides an ignorable).
      if (is_default_ignorable(c) && i > 0 && secs[i - 1] == s) src[i] = src[i - 1];
      for (size_t k = 0; src[i] < 0 && k < ch->sources.size(); ++k) {
        if (source(ch->sources[k]) != nullptr) src[i] = int32_t(ch->sources[k]);
      }
    }
  }

  // Scripts: common and inherited characters join the script around them.
  std::vector<UScriptCode> scripts(n, USCRIPT_COMMON);
  UScriptCode carry = USCRIPT_COMMON;
  for (size_t i = 0; i < n; ++i) {
    UScriptCode s = script_of(cps[i]);
    if (s == USCRIPT_COMMON || s == USCRIPT_INHERITED) s = carry;
    scripts[i] = carry = s;
  }
  carry = USCRIPT_LATIN;
  for (size_t i = n; i-- > 0;) {
    if (scripts[i] == USCRIPT_COMMON) {
      scripts[i] = carry;
    } else {
      carry = scripts[i];
    }
  }

  // What HarfBuzz sees: tabs shaped as spaces, control characters as zero-width spaces.
  std::vector<uint32_t> shaped_cps(cps);
  for (auto& c : shaped_cps) {
    if (c == '\t') {
      c = ' ';
    } else if (is_control(c)) {
      c = 0x200B;
    }
  }

  for (size_t a = 0; a < n;) {
    size_t b = a + 1;
    while (b < n && secs[b] == secs[a] && src[b] == src[a] && scripts[b] == scripts[a]) ++b;
    const TextFormat& fmt = format_of(secs[a]);
    FaceInstance* inst = src[a] >= 0 ? instance(size_t(src[a]), fmt.variations) : nullptr;
    if (inst == nullptr) {
      for (size_t i = a; i < b; ++i) out.glyphs[i].instance = -1;
      a = b;
      continue;
    }
    const FontTweak& tweak = inst->src->data.tweak;
    const float size_pt = std::max(fmt.font_id.size, 0.0f) * tweak.scale;
    const float pt_per_unit = size_pt / float(inst->src->upem);
    const float px_per_unit = pt_per_unit * ppp;
    const float shift = tweak.y_offset_factor * fmt.font_id.size + tweak.y_offset;

    hb_script_t script = hb_script_of(scripts[a]);
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_codepoints(buffer, shaped_cps.data(), int(n), unsigned(a), int(b - a));
    hb_buffer_set_script(buffer, script);
    hb_buffer_set_direction(
        buffer, hb_script_get_horizontal_direction(script) == HB_DIRECTION_RTL ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_language(buffer, hb_language_get_default());
    hb_shape(inst->hb, buffer, nullptr, 0);
    unsigned count = 0;
    hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);

    // Glyph groups of one cluster, and the clusters in logical order.
    struct Group {
      uint32_t cluster;
      unsigned k0, k1;
    };
    std::vector<Group> groups;
    for (unsigned k = 0; k < count; ++k) {
      if (groups.empty() || groups.back().cluster != infos[k].cluster) {
        groups.push_back({infos[k].cluster, k, k + 1});
      } else {
        groups.back().k1 = k + 1;
      }
    }
    std::vector<uint32_t> starts;
    for (const auto& g : groups) starts.push_back(g.cluster);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    for (size_t i = a; i < b; ++i) {
      CharGlyph& g = out.glyphs[i];
      g.instance = int32_t(inst->id);
      g.cluster_start = false;
      g.size_px = size_pt * ppp;
      g.baseline_shift = shift;
    }
    for (const auto& grp : groups) {
      if (grp.cluster < a || grp.cluster >= b) continue;
      CharGlyph& g = out.glyphs[grp.cluster];
      if (g.cluster_start) {
        // A cluster split into two groups (rare reordering): keep the first group's image.
        continue;
      }
      g.cluster_start = true;
      int32_t pen = 0;
      g.pieces_begin = uint32_t(pieces.size());
      for (unsigned k = grp.k0; k < grp.k1; ++k) {
        pieces.push_back({infos[k].codepoint,
                          int32_t(std::lround(float(pen + positions[k].x_offset) * px_per_unit * 64.0f)),
                          int32_t(std::lround(float(positions[k].y_offset) * px_per_unit * 64.0f))});
        pen += positions[k].x_advance;
      }
      g.pieces_end = uint32_t(pieces.size());
      g.advance = float(pen) * pt_per_unit + fmt.extra_letter_spacing;
    }
    // Characters HarfBuzz folded into a cluster starting before this run (cannot happen across runs) or
    // that started no group keep zero width; a run start always begins a cluster.
    if (!out.glyphs[a].cluster_start) out.glyphs[a].cluster_start = true;
    a = b;
  }

  // Tabs are four spaces wide and draw nothing; control characters draw nothing.
  for (size_t i = 0; i < n; ++i) {
    CharGlyph& g = out.glyphs[i];
    g.chr = cps[i];
    g.byte = bytes[i];
    g.section = secs[i];
    if (cps[i] == '\t') {
      g.advance *= 4;
      g.pieces_end = g.pieces_begin;
    } else if (is_control(cps[i])) {
      g.advance = 0;
      g.pieces_end = g.pieces_begin;
    }
    g.whitespace = cps[i] == '\t' || cps[i] == ' ' || (cps[i] >= 0x80 && u_isUWhiteSpace(UChar32(cps[i])));
  }

  // Pen positions; a section's leading space comes before its first character.
  float pen = 0;
  for (size_t i = 0; i < n; ++i) {
    CharGlyph& g = out.glyphs[i];
    if (g.section < num_sections && job.sections[g.section].byte_range.first == g.byte) {
      pen += job.sections[g.section].leading_space;
    }
    g.x = pen;
    pen += g.advance;
  }

  line_breaks(line_breaker, cps, out.break_before);
  for (size_t i = 0; i < n; ++i) {
    if (!out.glyphs[i].cluster_start) out.break_before[i] = false;
  }
  return out;
}

CharGlyph Engine::shape_single(const TextFormat& fmt, uint32_t section, char32_t c, uint32_t byte) {
  // Its pieces land in `pieces` after the paragraph's, so the record can join the paragraph's rows.
  LayoutJob job;
  job.text = text::to_utf8(c);
  job.sections.push_back({0, {0, job.text.size()}, fmt});
  ShapedParagraph p = shape_paragraph(job, 0, job.text.size());
  CharGlyph g = p.glyphs.empty() ? CharGlyph{} : p.glyphs[0];
  g.section = section;
  g.byte = byte;
  g.chr = c;
  g.x = 0;
  return g;
}

}  // namespace platform::gui::text_internal
