// Right-to-left text in laid-out galleys: the toolkit lays glyphs out left to right in logical order, and
// this moves each row's glyphs (and their mesh) to their visual places by the Unicode bidirectional
// algorithm. Left-to-right text is left as it is.
#pragma once

#include <string_view>

#include "platform/gui/core/galley.h"

namespace velmora::ui_internal {

// True when the text holds a character of bidirectional class R or AL.
[[nodiscard]] bool has_rtl_characters(std::string_view utf8);
void bidi_reorder(platform::gui::Galley& galley);

}  // namespace velmora::ui_internal
