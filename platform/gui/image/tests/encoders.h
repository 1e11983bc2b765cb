// Test-only encoders: make small images in every format so decoders can be checked without binary fixtures.
#pragma once

#include <gif_lib.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/gui/core/texture.h"
#include "platform/gui/image/decode.h"

namespace platform::gui::image::testing {

// A w x h gradient with a transparent-ish column; opaque elsewhere.
inline std::vector<uint8_t> sample_rgba(uint32_t w, uint32_t h, bool with_alpha) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 255 / std::max(1u, w - 1));
      p[1] = uint8_t(y * 255 / std::max(1u, h - 1));
      p[2] = 128;
      p[3] = with_alpha && x == 0 ? 128 : 255;
    }
  }
  return px;
}

inline std::vector<uint8_t> png_of(uint32_t w, uint32_t h) {
  auto rgba = sample_rgba(w, h, true);
  return *encode_png(ColorImage::from_rgba_unmultiplied({w, h}, rgba));
}

inline std::vector<uint8_t> jpeg_of(uint32_t w, uint32_t h, bool progressive = false) {
  auto rgba = sample_rgba(w, h, false);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgba.data(), int(w), 0, int(h), TJPF_RGBA, &out, &size, TJSAMP_444, 95,
              progressive ? TJFLAG_PROGRESSIVE : 0);
  std::vector<uint8_t> bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

inline std::vector<uint8_t> webp_of(uint32_t w, uint32_t h) {
  auto rgba = sample_rgba(w, h, true);
  uint8_t* out = nullptr;
  size_t size = WebPEncodeLosslessRGBA(rgba.data(), int(w), int(h), int(w * 4), &out);
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

inline int gif_write(GifFileType* gif, const GifByteType* data, int len) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}

// Four colours in stripes; index 3 transparent; optionally interlaced.
inline std::vector<uint8_t> gif_of(int w, int h, bool interlaced) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &err);
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 2, 0, map);
  GraphicsControlBlock gcb{0, false, 0, 3};
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  EGifPutImageDesc(gif, 0, 0, w, h, interlaced, nullptr);
  std::vector<GifPixelType> row(size_t(w), 0);
  auto row_of = [&](int y) {
    for (int x = 0; x < w; ++x) row[size_t(x)] = GifPixelType(y % 4);
    return row.data();
  };
  if (interlaced) {
    constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = start[pass]; y < h; y += step[pass]) EGifPutLine(gif, row_of(y), w);
    }
  } else {
    for (int y = 0; y < h; ++y) EGifPutLine(gif, row_of(y), w);
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Bottom-up 24-bit BMP of the sample image.
inline std::vector<uint8_t> bmp_of(uint32_t w, uint32_t h) {
  auto rgba = sample_rgba(w, h, false);
  uint32_t stride = (w * 3 + 3) / 4 * 4;
  std::vector<uint8_t> b(54 + size_t(stride) * h, 0);
  b[0] = 'B', b[1] = 'M';
  put32(b, 2, uint32_t(b.size()));
  put32(b, 10, 54);
  put32(b, 14, 40);
  put32(b, 18, w);
  put32(b, 22, h);
  b[26] = 1;
  b[28] = 24;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &rgba[(size_t(h - 1 - y) * w + x) * 4];
      uint8_t* q = &b[54 + size_t(y) * stride + x * 3];
      q[0] = p[2], q[1] = p[1], q[2] = p[0];
    }
  }
  return b;
}

inline std::vector<uint8_t> svg_bytes() {
  std::string s =
      "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='10'>"
      "<rect x='0' y='0' width='10' height='10' fill='#ff0000'/>"
      "<rect x='10' y='0' width='10' height='10' fill='#0000ff' fill-opacity='0.5'/></svg>";
  return {s.begin(), s.end()};
}

// Rewrites a PNG's IHDR size and fixes its CRC, so only the dimensions are hostile.
inline std::vector<uint8_t> png_with_size(std::vector<uint8_t> png, uint32_t w, uint32_t h) {
  auto be = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  be(16, w);
  be(20, h);
  be(29, uint32_t(crc32(0, png.data() + 12, 17)));
  return png;
}

}  // namespace platform::gui::image::testing
