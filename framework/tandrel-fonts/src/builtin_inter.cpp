#include "tandrel/fonts/fonts.h"

extern "C" {
extern const uint8_t velmora_inter_font_begin[];
extern const uint8_t velmora_inter_font_end[];
}

namespace tandrel::fonts {

std::span<const uint8_t> builtin_inter() {
  return {velmora_inter_font_begin, size_t(velmora_inter_font_end - velmora_inter_font_begin)};
}

}  // namespace tandrel::fonts
