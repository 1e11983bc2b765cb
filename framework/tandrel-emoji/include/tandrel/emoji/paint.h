// Emoji pictures for the interface: one texture per distinct emoji text and GUI context, rasterised once at
// 72 pixels on the "emoji-pictures" thread (the UI thread only uploads), and the helpers that lay out and
// paint emoji in the application's own texts.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/gui/context/context.h"
#include "platform/gui/core/galley.h"
#include "platform/gui/core/text_format.h"
#include "platform/gui/image/texture_manager.h"
#include "platform/gui/paint/painter.h"
#include "tandrel/emoji/fonts.h"

namespace tandrel::emoji {

inline constexpr uint32_t kPicturePixels = 72;
// Pictures may be this much taller than their slot, and sit this fraction of its height lower.
inline constexpr float kPictureHeightAllowance = 1.08f;
inline constexpr float kPictureDrop = 0.02f;
inline constexpr char32_t kPlaceholder = U'\u2B1B';

struct PictureResult {
  std::string grapheme;
  std::optional<EmojiPicture> picture;
};

// The picture store of one GUI context, shared between the UI thread and the worker.
struct EmojiState {
  std::mutex mu;
  std::vector<PictureResult> finished;
  // No handle: no picture can be made for the grapheme.
  std::unordered_map<std::string, std::optional<platform::gui::image::TextureHandle>> textures;
  std::set<std::string, std::less<>> pending;
};

struct PictureLookup {
  enum class Kind : uint8_t { Ready, Pending, Missing };
  Kind kind = Kind::Missing;
  platform::gui::image::TextureHandle texture;  // Ready only
};

// The context's store, created empty on first use.
std::shared_ptr<EmojiState> emoji_state(platform::gui::Context& ctx);
PictureLookup emoji_texture(platform::gui::Context& ctx, std::string_view grapheme);
void prefetch(platform::gui::Context& ctx, std::vector<std::string> graphemes);
std::optional<platform::gui::image::TextureHandle> make_texture(platform::gui::Context& ctx, std::string_view grapheme,
                                                                const std::optional<EmojiPicture>& picture);

// Where a w by h picture goes in a slot: as large as fits the width and 1.08 times the height, centred a
// little below the slot's centre. A zero-sized picture collapses to the centre point.
platform::gui::Rect fit_picture(platform::gui::Rect slot, size_t w, size_t h);

// Appends `text` to `job`, each emoji as an invisible placeholder sized for its picture; the emoji texts go
// to `emoji` in order. Returns the number of characters appended.
size_t layout_with_emoji(platform::gui::Context& ctx, platform::gui::LayoutJob& job, std::vector<std::string>& emoji,
                         std::string_view text, const platform::gui::TextFormat& format);
// Paints the pictures of a galley laid out by layout_with_emoji, painted at `pos`.
void paint_galley_emoji(platform::gui::Context& ctx, platform::gui::Painter& painter,
                        const platform::gui::Galley& galley, platform::gui::Pos2 pos,
                        const std::vector<std::string>& emoji);
// One emoji fitted into `rect`; drawn as text when no picture can be made.
void paint_emoji(platform::gui::Context& ctx, platform::gui::Painter& painter, std::string_view emoji,
                 platform::gui::Rect rect);

struct EmojiSpan {
  size_t first_char = 0;
  size_t char_count = 0;
  std::string text;
  bool operator==(const EmojiSpan&) const = default;
};
// A job whose emoji are laid out at the text's size in a transparent colour, with where they are.
std::pair<platform::gui::LayoutJob, std::vector<EmojiSpan>> layout_job_with_spans(
    std::string_view text, const platform::gui::TextFormat& format);

}  // namespace tandrel::emoji
