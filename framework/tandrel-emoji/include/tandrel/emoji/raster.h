// Emoji text to a colour picture at a pixel height: candidate texts (the text, without U+FE0F, then ever
// shorter leading parts), each tried with every source of the font set; a font source shapes the text into
// one ligature glyph, takes its bitmap from the best strike, resamples it with a tent filter and composites
// it on a canvas exactly `size` pixels high. No picture is not an error: no source can draw the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tandrel/emoji/fonts.h"

namespace tandrel::emoji::raster {

std::optional<EmojiPicture> rasterize(const EmojiFonts& fonts, std::string_view text, uint32_t size);
// One font source, one candidate text.
std::optional<EmojiPicture> rasterize_font(const ColourFont& font, std::string_view text, uint32_t size);
// The candidate texts in the order tried.
std::vector<std::string> candidates(std::string_view text);

using Weights = std::vector<std::vector<std::pair<size_t, float>>>;
Weights resample_weights(size_t source, size_t destination);

}  // namespace tandrel::emoji::raster
