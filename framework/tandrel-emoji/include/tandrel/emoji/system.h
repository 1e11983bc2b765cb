// The system's colour emoji font, as fontconfig finds it, and each thread's graphics context for drawing
// with it: the thread's own FreeType library (FreeType objects are not shared between threads), the
// system font and the probe measurement (the advance of U+1F600 at size 100). Built on a thread's first use
// and kept until the thread ends; an empty context means no system colour emoji.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "tandrel/emoji/fonts.h"

namespace tandrel::emoji::system {

struct EmojiGraphics {
  std::shared_ptr<const ColourFont> font;  // empty: no system colour emoji font
  float probe_advance = 0;
  bool is_empty() const { return font == nullptr; }
};

// The calling thread's context, built on its first call.
const EmojiGraphics& emoji_graphics();

// The system font draws one emoji (no tag sequences: those are left to the supplied font).
std::optional<EmojiPicture> rasterize_system(std::string_view text, uint32_t size);

}  // namespace tandrel::emoji::system
