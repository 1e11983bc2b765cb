// The one layout routine and painter for user-visible text. text_galley lays a text out with colour emoji
// as image placeholders, in bidirectional visual order, cut with "…" when it does not fit (a one-row
// right-to-left text is cut at its logical end, before layout, so the ellipsis lands where that text ends);
// emoji_text paints the result with the emoji pictures over their placeholders and describes it to the
// screen reader. label and selectable_label are the one-row widgets built on them. Every entry point first
// registers the program's colour emoji font with the framework, once per process.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/context/context.h"
#include "platform/gui/core/galley.h"
#include "platform/gui/core/text_format.h"
#include "platform/gui/layout/response.h"
#include "platform/gui/layout/ui.h"

namespace velmora::emoji {

struct EmojiText {
  // One text per emoji placeholder, in the order of the placeholders in the laid-out text.
  std::vector<std::string> emoji;
  // The whole input as given (all lines, also when only the first was laid out): the screen-reader label.
  std::string text;
  std::shared_ptr<const platform::gui::Galley> galley;

  platform::gui::Vec2 size() const { return galley ? galley->size() : platform::gui::Vec2{}; }
};

// `max_rows` 1 lays out only the first line (a "\r" before its "\n" dropped) and breaks inside words;
// more rows keep line breaks and wrap at word boundaries. A text wider than `wrap_width` ends in "…".
EmojiText text_galley(platform::gui::Ui& ui, std::string_view text, const platform::gui::FontId& font,
                      platform::gui::Color32 colour, float wrap_width, size_t max_rows);

// Paints `text` with its top-left corner at `pos` (window points); `colour` is the fallback for glyphs whose
// format has none.
void emoji_text(const EmojiText& text, platform::gui::Ui& ui, platform::gui::Pos2 pos, platform::gui::Color32 colour);

// One row, exactly as large as its text, cut at the available width (at least 1 point).
platform::gui::Response label(platform::gui::Ui& ui, std::string_view text, const platform::gui::FontId& font,
                              platform::gui::Color32 colour);
// The same, with its characters selectable and copyable; the copied text gets its emoji back through the
// window's copy transcript.
platform::gui::Response selectable_label(platform::gui::Ui& ui, std::string_view text,
                                         const platform::gui::FontId& font, platform::gui::Color32 colour);

// Registers the program's colour emoji font with the framework; later calls do nothing.
void ensure_emoji_data();

// Once per created window, before its first frame: the emoji data registered, the framework's emoji plugin
// added to the context and the framework's fonts installed.
void attach_window_text(platform::gui::Context& ctx);

}  // namespace velmora::emoji
