// Character coverage of one face through HarfBuzz: whether a character maps to a glyph the face's glyph
// set holds, with the symbol-encoding retry at U+F000 + c, and glyph bounds in font units.
#pragma once

#include <hb.h>

#include <cstdint>
#include <optional>
#include <span>

#include "tandrel/fonts/sfnt.h"

namespace tandrel::fonts::fonts_internal {

class Coverage {
 public:
  Coverage(std::span<const uint8_t> file, uint32_t index, bool symbol);
  ~Coverage();
  Coverage(const Coverage&) = delete;
  Coverage& operator=(const Coverage&) = delete;

  std::optional<uint32_t> glyph(char32_t c) const;
  // With the symbol retry for characters below U+0100 (or any, when `any_symbol`).
  bool covers(char32_t c, bool any_symbol = false) const;
  struct Bounds {
    int32_t top = 0, bottom = 0;
  };
  std::optional<Bounds> bounds(uint32_t glyph) const;

 private:
  hb_face_t* face_ = nullptr;
  hb_font_t* font_ = nullptr;
  unsigned glyph_count_ = 0;
  bool symbol_ = false;
};

}  // namespace tandrel::fonts::fonts_internal
