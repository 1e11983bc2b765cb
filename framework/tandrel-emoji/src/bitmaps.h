// Bitmap glyphs of colour fonts: the strike set a font has, the per-thread FreeType faces that decode
// strike bitmaps (FreeType objects never cross threads), and the lookup of one glyph's bitmap in the best
// strike for a pixels-per-em, with the sbix redirections ("dupe", "flip").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tandrel/emoji/fonts.h"
#include "tandrel/fonts/sfnt.h"

namespace tandrel::emoji::emoji_internal {

enum class StrikeSet : uint8_t { None, Sbix, Cblc, Eblc };
// sbix, else CBLC, else EBLC, by the tables present.
StrikeSet strike_set(const fonts::sfnt::Face& face);
// The set's strike list is non-empty and fits in its table.
bool strike_list_fits(const fonts::sfnt::Face& face, StrikeSet set);

struct BitmapGlyph {
  bool colour = false;      // premultiplied RGBA in `rgba`; false: a mask, which cannot be drawn in colour
  std::vector<uint8_t> rgba;
  uint32_t width = 0, height = 0;
  float ppem = 0;           // the strike's vertical pixels per em
  bool bottom_left = false; // origin: sbix bottom-left, CBDT/EBDT top-left
  float inner_x = 0, inner_y = 0;  // pixels
  float outer_x = 0, outer_y = 0;  // font units
  bool mirrored = false;    // an sbix "flip" copy
};

// The glyph's bitmap in the best strike for `ppem`: the smallest strike of at least ppem that holds it, else
// the largest that does; sbix glyphs stored as copies of others are followed.
std::optional<BitmapGlyph> lookup_bitmap(std::span<const uint8_t> data, uint32_t index, const fonts::sfnt::Face& face,
                                         uint32_t glyph, float ppem);

}  // namespace tandrel::emoji::emoji_internal
