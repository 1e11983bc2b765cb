#include "tandrel/emoji/raster.h"

#include <hb.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/bitmaps.h"
#include "tandrel/emoji/system.h"

namespace tandrel::emoji::raster {
namespace {

using emoji_internal::BitmapGlyph;

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (int32_t i = 0; i < int32_t(s.size());) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, int32_t(s.size()), c);
    out.push_back(c < 0 ? U'\uFFFD' : char32_t(c));
  }
  return out;
}

std::string utf8(std::span<const char32_t> cps) {
  std::string out;
  for (char32_t c : cps) {
    uint8_t buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, UChar32(c), error);
    if (!error) out.append(reinterpret_cast<const char*>(buf), size_t(n));
  }
  return out;
}

// Saturating float to integer conversions; not a number gives 0.
int64_t to_i64(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18f) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18f) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}
size_t to_count(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4.2e9f) return 0xFFFFFFFFu;
  return size_t(v);
}

struct Shaped {
  uint32_t glyph;
  int32_t x, y, advance;
};

std::optional<std::vector<Shaped>> shape(const ColourFont& font, std::string_view text) {
  hb_font_t* hb = hb_font_create(font.shaping.get());
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf8(buf, text.data(), int(text.size()), 0, int(text.size()));
  hb_buffer_guess_segment_properties(buf);
  hb_shape(hb, buf, nullptr, 0);
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
  std::vector<Shaped> out;
  int32_t pen = 0;
  unsigned advancing = 0;
  bool missing = false;
  for (unsigned i = 0; i < n; ++i) {
    missing |= info[i].codepoint == 0;
    advancing += pos[i].x_advance != 0;
    out.push_back({info[i].codepoint, pen + pos[i].x_offset, pos[i].y_offset, pos[i].x_advance});
    pen += pos[i].x_advance;
  }
  hb_buffer_destroy(buf);
  hb_font_destroy(hb);
  // One ligature glyph: a sequence the font does not join falls to a shorter candidate.
  if (out.empty() || missing || advancing != 1) return std::nullopt;
  return out;
}

// Resamples premultiplied RGBA from (w, h) to (tw, th) with the tent filter.
std::vector<uint8_t> resample(const std::vector<uint8_t>& src, size_t w, size_t h, size_t tw, size_t th) {
  Weights horizontal = resample_weights(w, tw), vertical = resample_weights(h, th);
  std::vector<float> mid(h * tw * 4, 0.0f);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < tw; ++x) {
      float* out = &mid[(y * tw + x) * 4];
      for (auto [s, wt] : horizontal[x]) {
        const uint8_t* p = &src[(y * w + s) * 4];
        for (int c = 0; c < 4; ++c) out[c] += float(p[c]) * wt;
      }
    }
  }
  std::vector<uint8_t> dst(tw * th * 4);
  for (size_t y = 0; y < th; ++y) {
    for (size_t x = 0; x < tw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (auto [s, wt] : vertical[y]) {
        const float* p = &mid[(s * tw + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * wt;
      }
      float a = std::clamp(std::round(acc[3]), 0.0f, 255.0f);
      uint8_t* out = &dst[(y * tw + x) * 4];
      for (int c = 0; c < 3; ++c) out[c] = uint8_t(std::clamp(std::round(acc[c]), 0.0f, a));
      out[3] = uint8_t(a);
    }
  }
  return dst;
}

}  // namespace

Weights resample_weights(size_t n, size_t m) {
  Weights out(m);
  float scale = float(n) / float(m);
  float support = std::max(scale, 1.0f);
  for (size_t i = 0; i < m; ++i) {
    float c = (float(i) + 0.5f) * scale;
    int64_t lo = std::max<int64_t>(int64_t(std::floor(c - support)), 0);
    int64_t hi = std::min<int64_t>(int64_t(std::ceil(c + support)), int64_t(n));
    float sum = 0;
    for (int64_t s = lo; s < hi; ++s) {
      float wt = std::max(0.0f, 1.0f - std::abs(float(s) + 0.5f - c) / support);
      if (wt > 0) {
        out[i].emplace_back(size_t(s), wt);
        sum += wt;
      }
    }
    if (out[i].empty()) {
      out[i].emplace_back(std::min(n == 0 ? 0 : n - 1, size_t(c)), 1.0f);
    } else {
      for (auto& [s, wt] : out[i]) wt /= sum;
    }
  }
  return out;
}

std::vector<std::string> candidates(std::string_view text) {
  std::vector<std::string> out{std::string(text)};
  std::vector<char32_t> cps = code_points(text);
  std::vector<char32_t> bare;
  std::ranges::copy_if(cps, std::back_inserter(bare), [](char32_t c) { return c != 0xFE0F; });
  if (bare.size() != cps.size()) out.push_back(utf8(bare));
  while (bare.size() >= 2) {
    bare.pop_back();
    while (!bare.empty() && bare.back() == 0x200D) bare.pop_back();
    if (bare.empty()) break;
    out.push_back(utf8(bare));
  }
  return out;
}

std::optional<EmojiPicture> rasterize_font(const ColourFont& font, std::string_view text, uint32_t size) {
  auto face = fonts::sfnt::Face::open(font.data, font.index);
  if (!face || size == 0) return std::nullopt;
  auto glyphs = shape(font, text);
  if (!glyphs) return std::nullopt;
  auto m = face->metrics();
  if (!m || m->units_per_em == 0) return std::nullopt;
  const float upem = float(m->units_per_em);
  const float ascent = float(m->ascender), descent = float(m->descender);
  const float line_em = (ascent - descent) / upem;
  if (!(line_em > 0)) return std::nullopt;
  const float S = float(size);
  const float P = S / line_em;
  int64_t advance_sum = 0;
  for (const auto& g : *glyphs) advance_sum += g.advance;
  const float advance_em = float(advance_sum) / upem;
  const size_t W = std::max<size_t>(to_count(std::round(advance_em * P)), 1);
  if (uint64_t(W) * size > (64ull << 20)) return std::nullopt;
  std::vector<uint8_t> canvas(W * size * 4, 0);

  const float ascent_em = ascent / upem;
  size_t composited = 0;
  for (const auto& g : *glyphs) {
    auto bm = emoji_internal::lookup_bitmap(font.data, font.index, *face, g.glyph, P);
    if (!bm) {
      if (g.advance == 0) continue;
      return std::nullopt;
    }
    if (!bm->colour || bm->width == 0 || bm->height == 0 || bm->rgba.size() != size_t(bm->width) * bm->height * 4) {
      return std::nullopt;
    }
    const float Q = std::max(bm->ppem, 1.0f);
    const float x0 = float(g.x) / upem, y0 = float(g.y) / upem - font.baseline_shift;
    float left = 0, top = 0;
    if (!bm->bottom_left) {
      left = x0 + bm->inner_x / Q;
      top = y0 + bm->inner_y / Q;
    } else {
      left = x0 + bm->outer_x / upem + bm->inner_x / Q;
      float bottom = y0 + bm->outer_y / upem + bm->inner_y / Q;
      top = bottom + float(bm->height) / Q;
    }
    std::vector<uint8_t> pixels = std::move(bm->rgba);
    if (bm->mirrored) {
      for (uint32_t y = 0; y < bm->height; ++y) {
        uint8_t* row = &pixels[size_t(y) * bm->width * 4];
        for (uint32_t a = 0, b = bm->width - 1; a < b; ++a, --b) std::swap_ranges(row + a * 4, row + a * 4 + 4, row + b * 4);
      }
      left = 2 * x0 + float(g.advance) / upem - (left + float(bm->width) / Q);
    }
    const size_t tw = std::max<size_t>(to_count(std::round(float(bm->width) / Q * P)), 1);
    const size_t th = std::max<size_t>(to_count(std::round(float(bm->height) / Q * P)), 1);
    if (uint64_t(tw) * th > (16ull << 20)) return std::nullopt;
    if (tw != bm->width || th != bm->height) pixels = resample(pixels, bm->width, bm->height, tw, th);
    const int64_t col = to_i64(std::round(left * P));
    const int64_t row = to_i64(std::round((ascent_em - top) * P));
    for (size_t y = 0; y < th; ++y) {
      int64_t cy = row + int64_t(y);
      if (cy < 0 || cy >= int64_t(size)) continue;
      for (size_t x = 0; x < tw; ++x) {
        int64_t cx = col + int64_t(x);
        if (cx < 0 || cx >= int64_t(W)) continue;
        const uint8_t* s = &pixels[(y * tw + x) * 4];
        uint8_t* d = &canvas[(size_t(cy) * W + size_t(cx)) * 4];
        for (int c = 0; c < 4; ++c) d[c] = uint8_t(std::min(255, s[c] + (d[c] * (255 - s[3]) + 127) / 255));
      }
    }
    ++composited;
  }
  if (composited == 0) return std::nullopt;
  bool visible = false;
  for (size_t i = 3; i < canvas.size() && !visible; i += 4) visible = canvas[i] != 0;
  if (!visible) return std::nullopt;
  return EmojiPicture{std::move(canvas), W, size};
}

std::optional<EmojiPicture> rasterize(const EmojiFonts& fonts, std::string_view text, uint32_t size) {
  if (size == 0 || fonts.sources.empty()) return std::nullopt;
  for (const std::string& candidate : candidates(text)) {
    for (const EmojiSource& source : fonts.sources) {
      std::optional<EmojiPicture> picture;
      if (std::holds_alternative<SystemSource>(source)) {
        picture = system::rasterize_system(candidate, size);
      } else {
        picture = rasterize_font(*std::get<std::shared_ptr<const ColourFont>>(source), candidate, size);
      }
      if (picture) return picture;
    }
  }
  return std::nullopt;
}

}  // namespace tandrel::emoji::raster
