// Cluster images: every glyph of a cluster rendered with FreeType into one coverage image, stored once in
// the atlas as white with alpha. Colour bitmap glyphs (emoji) are scaled from their strike and kept as a
// shaded silhouette: colour pictures are drawn over text by the emoji layer, not by the atlas.
#include <freetype/ftmm.h>
#include <freetype/ftoutln.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine.h"

namespace platform::gui::text_internal {
namespace {

constexpr size_t kPad = 1;
constexpr size_t kInitialHeight = 256;
constexpr float kMaxGlyphPixels = 1024.0f;

struct Coverage {
  int left = 0, top = 0;  // pixels; top is above the baseline (y up)
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};

void from_gray(const FT_Bitmap& bm, Coverage& c) {
  c.w = int(bm.width);
  c.h = int(bm.rows);
  c.px.assign(size_t(c.w) * size_t(c.h), 0);
  for (int y = 0; y < c.h; ++y) {
    const uint8_t* row = bm.buffer + ptrdiff_t(y) * bm.pitch;
    for (int x = 0; x < c.w; ++x) {
      uint8_t v = bm.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[x >> 3] >> (7 - (x & 7))) & 1) * 255 : row[x];
      c.px[size_t(y) * size_t(c.w) + size_t(x)] = v;
    }
  }
}

// Premultiplied BGRA scaled by s with an area filter, shaded so features of a picture stay readable when it
// is drawn in one colour: darker parts cover more.
void from_bgra(const FT_Bitmap& bm, float s, Coverage& c) {
  c.w = std::max(1, int(std::ceil(float(bm.width) * s)));
  c.h = std::max(1, int(std::ceil(float(bm.rows) * s)));
  c.px.assign(size_t(c.w) * size_t(c.h), 0);
  const float inv = 1.0f / s;
  for (int y = 0; y < c.h; ++y) {
    float sy0 = float(y) * inv, sy1 = std::min(float(bm.rows), float(y + 1) * inv);
    for (int x = 0; x < c.w; ++x) {
      float sx0 = float(x) * inv, sx1 = std::min(float(bm.width), float(x + 1) * inv);
      float sum = 0, area = 0;
      for (int yy = int(sy0); yy < int(std::ceil(sy1)); ++yy) {
        float wy = std::min(sy1, float(yy + 1)) - std::max(sy0, float(yy));
        const uint8_t* row = bm.buffer + ptrdiff_t(yy) * bm.pitch;
        for (int xx = int(sx0); xx < int(std::ceil(sx1)); ++xx) {
          float wx = std::min(sx1, float(xx + 1)) - std::max(sx0, float(xx));
          const uint8_t* p = row + 4 * xx;  // B, G, R, A premultiplied
          float a = float(p[3]) / 255.0f;
          float lum = a > 0 ? (0.0722f * p[0] + 0.7152f * p[1] + 0.2126f * p[2]) / (255.0f * a) : 0.0f;
          sum += wx * wy * a * (1.0f - 0.55f * std::clamp(lum, 0.0f, 1.0f));
          area += wx * wy;
        }
      }
      c.px[size_t(y) * size_t(c.w) + size_t(x)] =
          uint8_t(std::clamp(area > 0 ? sum / area : 0.0f, 0.0f, 1.0f) * 255.0f + 0.5f);
    }
  }
}

FT_Face open_face(FT_Library lib, FaceInstance& inst) {
  const auto bytes = inst.src->data.bytes();
  FT_Face face = nullptr;
  if (lib == nullptr ||
      FT_New_Memory_Face(lib, bytes.data(), FT_Long(bytes.size()), FT_Long(inst.src->data.index), &face) != 0) {
    return nullptr;
  }
  if (!inst.coords.empty() && FT_HAS_MULTIPLE_MASTERS(face)) {
    FT_MM_Var* mm = nullptr;
    if (FT_Get_MM_Var(face, &mm) == 0) {
      std::vector<FT_Fixed> coords(mm->num_axis);
      for (FT_UInt a = 0; a < mm->num_axis; ++a) {
        const FT_Var_Axis& axis = mm->axis[a];
        FT_Fixed v = axis.def;
        for (const auto& [tag, value] : inst.coords) {
          if (FT_ULong(tag) == axis.tag) v = FT_Fixed(std::lround(double(value) * 65536.0));
        }
        coords[a] = std::clamp(v, axis.minimum, axis.maximum);
      }
      FT_Set_Var_Design_Coordinates(face, mm->num_axis, coords.data());
      FT_Done_MM_Var(lib, mm);
    }
  }
  return face;
}

// Picks the strike of a bitmap-only face nearest the wanted size (preferring larger) and returns the scale
// from it to the wanted size.
float select_strike(FT_Face face, float size_px) {
  int best = 0;
  float best_px = 0;
  for (int i = 0; i < face->num_fixed_sizes; ++i) {
    float px = float(face->available_sizes[i].y_ppem) / 64.0f;
    bool better = best_px == 0 || (best_px < size_px ? px > best_px : (px >= size_px && px < best_px));
    if (better) {
      best = i;
      best_px = px;
    }
  }
  if (best_px <= 0 || FT_Select_Size(face, best) != 0) return 0;
  return size_px / best_px;
}

}  // namespace

void Atlas::ensure_height(size_t h) {
  if (h <= image_.size[1]) return;
  size_t nh = std::max(image_.size[1], kInitialHeight);
  while (nh < h) nh *= 2;
  nh = std::min(nh, kMaxHeight);
  bool fresh = image_.size[1] == 0;
  image_.size = {kWidth, nh};
  image_.source_size = {float(kWidth), float(nh)};
  image_.pixels.resize(kWidth * nh, Color32::transparent());
  if (fresh) {
    // The white texel every untextured shape samples, at the origin.
    for (size_t y = 0; y < 2; ++y) {
      for (size_t x = 0; x < 2; ++x) image_.pixels[y * kWidth + x] = Color32::white();
    }
    cursor_x_ = 2 + kPad;
    row_h_ = 2 + kPad;
  }
  whole_dirty_ = true;
}

std::optional<std::array<size_t, 2>> Atlas::allocate(size_t w, size_t h) {
  if (w + kPad > kWidth || h + kPad > kMaxHeight) return std::nullopt;
  if (!is_created()) ensure_height(kInitialHeight);
  if (cursor_x_ + w + kPad > kWidth) {
    cursor_y_ += row_h_;
    cursor_x_ = 0;
    row_h_ = 0;
  }
  if (cursor_y_ + h + kPad > kMaxHeight) return std::nullopt;
  ensure_height(cursor_y_ + h + kPad);
  std::array<size_t, 2> pos{cursor_x_, cursor_y_};
  cursor_x_ += w + kPad;
  row_h_ = std::max(row_h_, h + kPad);
  return pos;
}

void Atlas::mark_dirty(size_t x, size_t y, size_t w, size_t h) {
  dirty_x0_ = std::min(dirty_x0_, x);
  dirty_y0_ = std::min(dirty_y0_, y);
  dirty_x1_ = std::max(dirty_x1_, x + w);
  dirty_y1_ = std::max(dirty_y1_, y + h);
}

std::optional<ImageDelta> Atlas::take_delta() {
  if (!is_created()) return std::nullopt;
  std::optional<ImageDelta> out;
  if (whole_dirty_) {
    out = ImageDelta{image_, TextureOptions::linear(), std::nullopt};
  } else if (dirty_x0_ < dirty_x1_ && dirty_y0_ < dirty_y1_) {
    size_t w = dirty_x1_ - dirty_x0_, h = dirty_y1_ - dirty_y0_;
    ColorImage patch;
    patch.size = {w, h};
    patch.source_size = {float(w), float(h)};
    patch.pixels.resize(w * h);
    for (size_t y = 0; y < h; ++y) {
      const Color32* src = &image_.pixels[(dirty_y0_ + y) * kWidth + dirty_x0_];
      std::copy(src, src + w, patch.pixels.begin() + ptrdiff_t(y * w));
    }
    out = ImageDelta{std::move(patch), TextureOptions::linear(), std::array<size_t, 2>{dirty_x0_, dirty_y0_}};
  }
  whole_dirty_ = false;
  dirty_x0_ = dirty_y0_ = SIZE_MAX;
  dirty_x1_ = dirty_y1_ = 0;
  return out;
}

void Atlas::clear() {
  size_t h = image_.size[1];
  image_ = ColorImage{};
  cursor_x_ = cursor_y_ = row_h_ = 0;
  if (h > 0) ensure_height(h);
}

bool Engine::subpixel_for(const CharGlyph& g) const {
  if (g.instance < 0) return false;
  return instances[size_t(g.instance)]->src->data.render.resolve(options).subpixel_positioning;
}

AtlasGlyph Engine::cluster_image(const CharGlyph& g, float pen_x_px) {
  if (g.instance < 0 || g.pieces_begin == g.pieces_end || g.size_px <= 0 || g.size_px > kMaxGlyphPixels) return {};
  FaceInstance& inst = *instances[size_t(g.instance)];
  const TextRenderOptions opts = inst.src->data.render.resolve(options);
  ClusterKey key;
  key.instance = inst.id;
  key.size = FT_F26Dot6(std::lround(g.size_px * 64.0f));
  key.bin = opts.subpixel_positioning ? uint8_t(std::clamp(int((pen_x_px - std::floor(pen_x_px)) * 4.0f), 0, 3)) : 0;
  key.flags = uint8_t((opts.hinting.enabled ? 1 : 0) | (opts.hinting.light ? 2 : 0) | (opts.stem_darkening ? 4 : 0));
  key.pieces.assign(pieces.begin() + g.pieces_begin, pieces.begin() + g.pieces_end);
  auto found = clusters.find(key);
  if (found != clusters.end()) return found->second;

  AtlasGlyph out;
  if (inst.ft == nullptr && !inst.ft_failed) {
    inst.ft = open_face(ft, inst);
    inst.ft_failed = inst.ft == nullptr;
  }
  FT_Face face = inst.ft;
  if (face == nullptr) return clusters.emplace(std::move(key), out).first->second;

  bool scalable = FT_IS_SCALABLE(face);
  float strike_scale = 1.0f;
  if (scalable) {
    if (inst.ft_size != key.size && FT_Set_Char_Size(face, 0, key.size, 72, 72) == 0) inst.ft_size = key.size;
  } else if (FT_HAS_FIXED_SIZES(face)) {
    strike_scale = select_strike(face, g.size_px);
    inst.ft_size = 0;
  }
  FT_Int32 load = FT_LOAD_DEFAULT;
  if (inst.src->color) load |= FT_LOAD_COLOR;
  if (scalable && !inst.src->color) load |= FT_LOAD_NO_BITMAP;
  if (!opts.hinting.enabled) {
    load |= FT_LOAD_NO_HINTING;
  } else {
    load |= opts.hinting.light ? FT_LOAD_TARGET_LIGHT : FT_LOAD_TARGET_NORMAL;
  }
  const FT_Render_Mode mode = opts.hinting.enabled && opts.hinting.light ? FT_RENDER_MODE_LIGHT : FT_RENDER_MODE_NORMAL;
  const FT_Pos bin_shift = FT_Pos(key.bin) * 16;

  std::vector<Coverage> parts;
  for (const GlyphPiece& p : key.pieces) {
    if ((!scalable && strike_scale <= 0) || FT_Load_Glyph(face, p.gid, load) != 0) continue;
    FT_GlyphSlot slot = face->glyph;
    Coverage c;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
      if (opts.stem_darkening) {
        float strength = std::clamp(0.6f - g.size_px * 0.0125f, 0.0f, 0.45f);
        FT_Outline_EmboldenXY(&slot->outline, FT_Pos(strength * 64), 0);
      }
      FT_Outline_Translate(&slot->outline, p.dx + bin_shift, p.dy);
      if (FT_Render_Glyph(slot, mode) != 0) continue;
      from_gray(slot->bitmap, c);
      c.left = slot->bitmap_left;
      c.top = slot->bitmap_top;
    } else if (slot->format == FT_GLYPH_FORMAT_BITMAP) {
      if (slot->bitmap.pixel_mode == FT_PIXEL_MODE_BGRA) {
        from_bgra(slot->bitmap, strike_scale, c);
      } else if (slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY || slot->bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
        from_gray(slot->bitmap, c);
      } else {
        continue;
      }
      c.left = int(std::lround((float(p.dx + bin_shift) / 64.0f) + float(slot->bitmap_left) * strike_scale));
      c.top = int(std::lround((float(p.dy) / 64.0f) + float(slot->bitmap_top) * strike_scale));
    } else {
      continue;
    }
    if (c.w > 0 && c.h > 0) parts.push_back(std::move(c));
  }

  if (!parts.empty()) {
    int x0 = INT32_MAX, x1 = INT32_MIN, top = INT32_MIN, bottom = INT32_MAX;
    for (const auto& c : parts) {
      x0 = std::min(x0, c.left);
      x1 = std::max(x1, c.left + c.w);
      top = std::max(top, c.top);
      bottom = std::min(bottom, c.top - c.h);
    }
    size_t w = size_t(x1 - x0), h = size_t(top - bottom);
    bool any = false;
    for (const auto& c : parts) any |= std::any_of(c.px.begin(), c.px.end(), [](uint8_t v) { return v != 0; });
    auto pos = any ? atlas.allocate(w, h) : std::nullopt;
    if (any && !pos) {
      // Full: this glyph stays blank until the atlas is rebuilt at the next pass.
      atlas_full = true;
      return out;
    }
    if (pos) {
      for (const auto& c : parts) {
        for (int y = 0; y < c.h; ++y) {
          Color32* dst = atlas.row_ptr((*pos)[0] + size_t(c.left - x0), (*pos)[1] + size_t(top - c.top + y));
          const uint8_t* src = &c.px[size_t(y) * size_t(c.w)];
          for (int x = 0; x < c.w; ++x) {
            uint8_t v = std::max(dst[x].a, src[x]);
            dst[x] = {v, v, v, v};
          }
        }
      }
      atlas.mark_dirty((*pos)[0], (*pos)[1], w, h);
      out.uv = Rect::from_min_size({float((*pos)[0]), float((*pos)[1])}, {float(w), float(h)});
      out.left = float(x0);
      out.top = float(-top);
      out.width = float(w);
      out.height = float(h);
    }
  }
  return clusters.emplace(std::move(key), out).first->second;
}

void Engine::reset_atlas() {
  atlas.clear();
  clusters.clear();
  atlas_full = false;
}

}  // namespace platform::gui::text_internal
