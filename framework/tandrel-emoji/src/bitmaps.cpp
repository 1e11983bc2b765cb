#include "src/bitmaps.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <map>
#include <utility>

namespace tandrel::emoji::emoji_internal {
namespace {

using fonts::sfnt::Bytes;
using fonts::sfnt::tag;
using fonts::sfnt::u16;
using fonts::sfnt::u32;

// PNG pictures larger than this are refused before they are decoded.
constexpr uint64_t kMaxPictureBytes = 64ull << 20;

// The thread's FreeType library and its faces, one per font's bytes and face index.
class ThreadFaces {
 public:
  ThreadFaces() {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }
  ~ThreadFaces() {
    for (auto& [key, face] : faces_) {
      if (face != nullptr) FT_Done_Face(face);
    }
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }
  FT_Face face(std::span<const uint8_t> data, uint32_t index) {
    auto key = std::make_pair(data.data(), std::make_pair(data.size(), index));
    auto it = faces_.find(key);
    if (it != faces_.end()) return it->second;
    FT_Face f = nullptr;
    if (library_ == nullptr || FT_New_Memory_Face(library_, data.data(), FT_Long(data.size()), FT_Long(index), &f) != 0) {
      f = nullptr;
    }
    faces_.emplace(key, f);
    return f;
  }

 private:
  FT_Library library_ = nullptr;
  std::map<std::pair<const uint8_t*, std::pair<size_t, uint32_t>>, FT_Face> faces_;
};

FT_Face thread_face(std::span<const uint8_t> data, uint32_t index) {
  thread_local ThreadFaces faces;
  return faces.face(data, index);
}

// The glyph's image at strike `strike`, as FreeType decodes it.
std::optional<BitmapGlyph> load_strike(FT_Face f, int strike, uint32_t glyph) {
  if (FT_Select_Size(f, strike) != 0 || FT_Load_Glyph(f, glyph, FT_LOAD_COLOR) != 0) return std::nullopt;
  FT_GlyphSlot slot = f->glyph;
  if (slot->format != FT_GLYPH_FORMAT_BITMAP) return std::nullopt;
  const FT_Bitmap& bm = slot->bitmap;
  BitmapGlyph g;
  g.width = bm.width;
  g.height = bm.rows;
  g.ppem = float(f->available_sizes[strike].y_ppem) / 64.0f;
  g.inner_x = float(slot->bitmap_left);
  g.inner_y = float(slot->bitmap_top);
  g.colour = bm.pixel_mode == FT_PIXEL_MODE_BGRA;
  if (!g.colour || g.width == 0 || g.height == 0) return g;
  int pitch = bm.pitch < 0 ? -bm.pitch : bm.pitch;
  if (size_t(pitch) < size_t(g.width) * 4) return std::nullopt;
  g.rgba.resize(size_t(g.width) * g.height * 4);
  for (uint32_t y = 0; y < g.height; ++y) {
    const uint8_t* row = bm.buffer + size_t(bm.pitch < 0 ? g.height - 1 - y : y) * size_t(pitch);
    uint8_t* out = &g.rgba[size_t(y) * g.width * 4];
    for (uint32_t x = 0; x < g.width; ++x) {
      out[x * 4 + 0] = row[x * 4 + 2];
      out[x * 4 + 1] = row[x * 4 + 1];
      out[x * 4 + 2] = row[x * 4 + 0];
      out[x * 4 + 3] = row[x * 4 + 3];
    }
  }
  return g;
}

// The smallest strike of at least `ppem` among those holding the glyph, else the largest; the first of equals.
template <typename Holds>
int best_strike(FT_Face f, float ppem, Holds&& holds) {
  int best = -1;
  float best_ppem = 0;
  for (int i = 0; i < f->num_fixed_sizes; ++i) {
    if (!holds(i)) continue;
    float p = float(f->available_sizes[i].y_ppem) / 64.0f;
    if (best < 0 || (p < best_ppem && p >= ppem) || (p > best_ppem && best_ppem < ppem)) {
      best = i;
      best_ppem = p;
    }
  }
  return best;
}

struct SbixRecord {
  uint32_t type = 0;
  int16_t origin_x = 0, origin_y = 0;
  Bytes data;       // the whole record
  uint16_t ppem = 0;
};

// The record of `glyph` in sbix strike `strike`; none when the strike does not hold it.
std::optional<SbixRecord> sbix_record(const fonts::sfnt::Face& face, uint32_t strike, uint32_t glyph) {
  Bytes sbix = face.table(tag("sbix"));
  auto glyphs = u16(face.table(tag("maxp")), 4);
  auto count = u32(sbix, 4);
  if (!glyphs || !count || fonts::sfnt::slice(sbix, 8, size_t(*count) * 4).empty() || strike >= *count) {
    return std::nullopt;
  }
  uint32_t off = u32(sbix, 8 + size_t(strike) * 4).value_or(0);
  if (off == 0 || off >= sbix.size()) return std::nullopt;
  Bytes s = sbix.subspan(off);
  size_t array = size_t(*glyphs) + 1;
  if (s.size() < 4 || fonts::sfnt::slice(s, 4, array * 4).empty() || glyph + 1 >= array) return std::nullopt;
  uint32_t a = *u32(s, 4 + size_t(glyph) * 4), b = *u32(s, 4 + size_t(glyph + 1) * 4);
  if (b <= a || b > s.size() || b - a < 8) return std::nullopt;
  Bytes rec = s.subspan(a, b - a);
  SbixRecord r;
  r.ppem = *u16(s, 0);
  r.origin_x = *fonts::sfnt::i16(rec, 0);
  r.origin_y = *fonts::sfnt::i16(rec, 2);
  r.type = *u32(rec, 4);
  r.data = rec;
  return r;
}

// Left side bearing and outline bottom of a glyph, in font units (0 when the tables are missing).
std::pair<float, float> outer_bearings(const fonts::sfnt::Face& face, uint32_t glyph) {
  float lsb = 0, ymin = 0;
  Bytes hhea = face.table(tag("hhea")), hmtx = face.table(tag("hmtx"));
  if (auto metrics = u16(hhea, 34)) {
    uint32_t n = *metrics;
    if (n > 0) {
      size_t at = glyph < n ? size_t(glyph) * 4 + 2 : size_t(n) * 4 + size_t(glyph - n) * 2;
      lsb = float(fonts::sfnt::i16(hmtx, at).value_or(0));
    }
  }
  Bytes head = face.table(tag("head")), loca = face.table(tag("loca")), glyf = face.table(tag("glyf"));
  if (auto format = fonts::sfnt::i16(head, 50)) {
    std::optional<uint32_t> start, end;
    if (*format == 0) {
      if (auto s = u16(loca, size_t(glyph) * 2)) start = uint32_t(*s) * 2;
      if (auto e = u16(loca, size_t(glyph + 1) * 2)) end = uint32_t(*e) * 2;
    } else {
      start = u32(loca, size_t(glyph) * 4);
      end = u32(loca, size_t(glyph + 1) * 4);
    }
    if (start && end && *end > *start) ymin = float(fonts::sfnt::i16(glyf, size_t(*start) + 4).value_or(0));
  }
  return {lsb, ymin};
}

bool png_too_large(Bytes png) {
  // width and height from the IHDR chunk, right after the 8-byte signature and the chunk header.
  auto w = u32(png, 16), h = u32(png, 20);
  return !w || !h || uint64_t(*w) * uint64_t(*h) * 4 > kMaxPictureBytes;
}

std::optional<BitmapGlyph> lookup_sbix(FT_Face f, const fonts::sfnt::Face& face, uint32_t glyph, float ppem,
                                       bool follow) {
  auto holds = [&](int strike) {
    auto r = sbix_record(face, uint32_t(strike), glyph);
    return r && r->type == tag("png ") && !png_too_large(r->data.subspan(8));
  };
  if (int best = best_strike(f, ppem, holds); best >= 0) {
    auto g = load_strike(f, best, glyph);
    if (!g) return std::nullopt;
    // The strike's own record positions the bitmap.
    auto r = sbix_record(face, uint32_t(best), glyph);
    g->inner_x = r->origin_x;
    g->inner_y = r->origin_y;
    g->bottom_left = true;
    auto [lsb, ymin] = outer_bearings(face, glyph);
    g->outer_x = lsb;
    g->outer_y = ymin;
    return g;
  }
  if (!follow) return std::nullopt;
  // Redirection: the first strike that stores the glyph as a copy decides.
  for (int i = 0, n = f->num_fixed_sizes; i < n; ++i) {
    auto r = sbix_record(face, uint32_t(i), glyph);
    if (!r || r->data.size() < 10 || (r->type != tag("dupe") && r->type != tag("flip"))) continue;
    uint32_t target = *u16(r->data, 8);
    auto g = lookup_sbix(f, face, target, ppem, false);
    if (g && r->type == tag("flip")) g->mirrored = true;
    return g;
  }
  return std::nullopt;
}

}  // namespace

StrikeSet strike_set(const fonts::sfnt::Face& face) {
  if (face.has_table(tag("sbix"))) return StrikeSet::Sbix;
  if (face.has_table(tag("CBLC")) && face.has_table(tag("CBDT"))) return StrikeSet::Cblc;
  if (face.has_table(tag("EBLC")) && face.has_table(tag("EBDT"))) return StrikeSet::Eblc;
  return StrikeSet::None;
}

bool strike_list_fits(const fonts::sfnt::Face& face, StrikeSet set) {
  Bytes t;
  size_t entry = 0;
  switch (set) {
    case StrikeSet::None:
      return false;
    case StrikeSet::Sbix:
      t = face.table(tag("sbix"));
      entry = 4;
      break;
    case StrikeSet::Cblc:
      t = face.table(tag("CBLC"));
      entry = 48;
      break;
    case StrikeSet::Eblc:
      t = face.table(tag("EBLC"));
      entry = 48;
      break;
  }
  auto count = u32(t, 4);
  return count && *count > 0 && !fonts::sfnt::slice(t, 8, size_t(*count) * entry).empty();
}

std::optional<BitmapGlyph> lookup_bitmap(std::span<const uint8_t> data, uint32_t index, const fonts::sfnt::Face& face,
                                         uint32_t glyph, float ppem) {
  StrikeSet set = strike_set(face);
  if (set == StrikeSet::None) return std::nullopt;
  FT_Face f = thread_face(data, index);
  if (f == nullptr || f->num_fixed_sizes <= 0 || glyph >= uint32_t(f->num_glyphs)) return std::nullopt;
  if (set == StrikeSet::Sbix) return lookup_sbix(f, face, glyph, ppem, true);
  int best = best_strike(f, ppem, [&](int strike) {
    return FT_Select_Size(f, strike) == 0 && FT_Load_Glyph(f, glyph, FT_LOAD_COLOR) == 0 &&
           f->glyph->format == FT_GLYPH_FORMAT_BITMAP;
  });
  if (best < 0) return std::nullopt;
  return load_strike(f, best, glyph);
}

}  // namespace tandrel::emoji::emoji_internal
