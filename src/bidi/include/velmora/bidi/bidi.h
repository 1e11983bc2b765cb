// Bidirectional display of laid-out text. The toolkit lays every row out left to right in logical order;
// the pass here moves the glyphs of each row into the visual order of the Unicode Bidirectional Algorithm
// (levels and line order from ICU), marks right-to-left glyphs, carries underlines and backgrounds with
// their words, puts an ellipsis at the left end of an elided right-to-left row and right-aligns the rows of
// a text whose base direction is right to left. Glyphs stay sorted by byte offset afterwards, so a galley
// that passed through is recognised and left alone. Never fails: rows whose offsets do not fit the text are
// kept as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gui/context/context.h"
#include "platform/gui/core/galley.h"
#include "platform/gui/core/text_format.h"

namespace velmora::bidi {

// Lays the job out with the context's fonts and returns it in visual order. A text without a strong
// right-to-left character comes back as the toolkit's own (cached) galley; otherwise a reordered copy.
// Called before the context's first pass it stops the program, as every layout does.
std::shared_ptr<const platform::gui::Galley> layout_bidi(platform::gui::Context& ctx, platform::gui::LayoutJob job);

// The pass itself, in place.
void reorder_galley_bidi(platform::gui::Galley& galley);

// Base direction by rules P2 and P3 over the whole text: the first strong character outside isolates
// decides; no strong character means left to right.
bool first_strong_is_rtl(std::string_view text);

// Whether the text holds a character of class R or AL.
bool has_strong_rtl(std::string_view text);

// A glyph's visual key: the visual index of its character in the line, none for elision glyphs and for
// glyphs outside the line.
using GlyphKey = std::optional<uint32_t>;

// From `start`, a run the shaper already laid out right to left: byte offsets falling while keys rise,
// marks and invisible glyphs riding along. A single glyph is never one. Returns (found, end).
std::pair<bool, size_t> reversed_run_end(std::span<const platform::gui::Glyph> glyphs, std::span<const GlyphKey> keys,
                                         size_t start);

// Rectangles (row index, rectangle relative to the galley) covering the characters [start, end) of a
// reordered galley, one per row that holds any of them with a non-zero advance.
std::vector<std::pair<size_t, platform::gui::Rect>> range_selection_rects(const platform::gui::Galley& galley,
                                                                          size_t start, size_t end);

}  // namespace velmora::bidi
