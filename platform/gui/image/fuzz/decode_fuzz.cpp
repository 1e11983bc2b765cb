// Feeds arbitrary bytes to every image decoder; tight limits keep each input cheap.
#include <cstddef>
#include <cstdint>

#include "platform/gui/image/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::gui::image;
  DecodeLimits limits{.max_side = 2048, .max_pixels = 1024 * 1024};
  std::span<const uint8_t> bytes(data, size);
  auto img = decode_image(bytes, limits);
  if (img && img->pixels.size() != img->width() * img->height()) __builtin_trap();
  return 0;
}
