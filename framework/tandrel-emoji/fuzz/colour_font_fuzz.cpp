// A colour emoji font handed in by the application or found on the machine is outside input: loading it
// and drawing from it must refuse or draw, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tandrel/emoji/fonts.h"
#include "tandrel/emoji/raster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandrel::emoji;
  auto font = load_colour_font(std::span<const uint8_t>(data, size), "fuzz");
  if (!font) return 0;
  for (const char* e : {"\U0001F600", "\U0001F44D\U0001F3FD", "\U0001F468\u200D\U0001F469\u200D\U0001F467"}) {
    (void)raster::rasterize_font(**font, e, 40);
  }
  return 0;
}
