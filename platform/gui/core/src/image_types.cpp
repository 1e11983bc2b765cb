#include <cassert>

#include "platform/gui/core/texture.h"

namespace platform::gui {

ColorImage ColorImage::filled(std::array<size_t, 2> size, Color32 c) {
  ColorImage img;
  img.size = size;
  img.source_size = {float(size[0]), float(size[1])};
  img.pixels.assign(size[0] * size[1], c);
  return img;
}

ColorImage ColorImage::from_rgba_unmultiplied(std::array<size_t, 2> size, std::span<const uint8_t> rgba) {
  assert(rgba.size() == size[0] * size[1] * 4);
  ColorImage img;
  img.size = size;
  img.source_size = {float(size[0]), float(size[1])};
  img.pixels.resize(size[0] * size[1]);
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    img.pixels[i] = Color32::from_rgba_unmultiplied(rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]);
  }
  return img;
}

ColorImage ColorImage::from_rgba_premultiplied(std::array<size_t, 2> size, std::span<const uint8_t> rgba) {
  assert(rgba.size() == size[0] * size[1] * 4);
  ColorImage img;
  img.size = size;
  img.source_size = {float(size[0]), float(size[1])};
  img.pixels.resize(size[0] * size[1]);
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    img.pixels[i] = {rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]};
  }
  return img;
}

void TexturesDelta::append(TexturesDelta other) {
  for (auto& s : other.set) set.push_back(std::move(s));
  free.insert(free.end(), other.free.begin(), other.free.end());
}

}  // namespace platform::gui
