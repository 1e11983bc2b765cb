#include <gif_lib.h>

#include <cstring>
#include <memory>

#include "decode_internal.h"

namespace platform::gui::image_internal {
namespace {

struct Reader {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
};

int read_fn(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<Reader*>(gif->UserData);
  size_t n = std::min(size_t(len < 0 ? 0 : len), r->bytes.size() - r->pos);
  std::memcpy(buf, r->bytes.data() + r->pos, n);
  r->pos += n;
  return int(n);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

ImageError gif_error(int code) {
  return code == D_GIF_ERR_READ_FAILED || code == D_GIF_ERR_EOF_TOO_SOON ? ImageError::Truncated : ImageError::Corrupt;
}

}  // namespace

// Reads records up to the first image only, so a file of many huge frames costs one frame.
std::expected<ColorImage, ImageError> decode_gif(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  Reader reader{bytes};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, read_fn, &err));
  if (!gif) return std::unexpected(gif_error(err));
  const uint64_t cw = uint64_t(gif->SWidth), ch = uint64_t(gif->SHeight);
  if (!within(limits, cw, ch)) return std::unexpected(ImageError::TooLarge);
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(ImageError::Corrupt);  // no image at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    const GifImageDesc& d = gif->Image;
    if (d.Width <= 0 || d.Height <= 0 || !within(limits, uint64_t(d.Width), uint64_t(d.Height))) {
      return std::unexpected(ImageError::TooLarge);
    }
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return std::unexpected(ImageError::Corrupt);
    std::vector<GifPixelType> indices(size_t(d.Width) * size_t(d.Height));
    auto read_row = [&](int y) { return DGifGetLine(gif.get(), &indices[size_t(y) * size_t(d.Width)], d.Width); };
    if (d.Interlace) {
      constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = start[pass]; y < d.Height; y += step[pass]) {
          if (read_row(y) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
        }
      }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (read_row(y) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      }
    }
    // Frames may sit anywhere on the logical screen, even partly outside it: draw the overlap only.
    ColorImage img = ColorImage::filled({cw, ch}, Color32::transparent());
    for (int y = 0; y < d.Height; ++y) {
      int64_t sy = int64_t(d.Top) + y;
      if (sy < 0 || uint64_t(sy) >= ch) continue;
      for (int x = 0; x < d.Width; ++x) {
        int64_t sx = int64_t(d.Left) + x;
        if (sx < 0 || uint64_t(sx) >= cw) continue;
        int idx = indices[size_t(y) * size_t(d.Width) + size_t(x)];
        if (idx == transparent || idx >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[idx];
        img.at(size_t(sx), size_t(sy)) = Color32::from_rgb(c.Red, c.Green, c.Blue);
      }
    }
    return img;
  }
}

}  // namespace platform::gui::image_internal
