// The album's rows of square tiles, two to a row: each tile shows the local picture or the inline
// thumbnail, a play mark for videos, a download badge until the file is local and, for a photo with a
// motion clip, the control that plays the clip inside the tile. Clicks and automatic downloads are
// UiActions; the tiles drawn are reported back to the bubble.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gui/layout/ui.h"
#include "velmora/app/state/ui_action.h"
#include "velmora/ui/conversation/bubble_context.h"

namespace velmora::ui::conversation {

// A drawn tile: its rectangle and message.
struct AlbumTile {
  platform::gui::Rect rect;
  std::string message_id;
};

// The motion clip's current frame, from the animation decoder: a frame (texture and pixel size), still
// decoding, or failed; none when the file has no animation entry.
struct MotionFrame {
  enum class Kind : std::uint8_t { Ready, Decoding, Failed };
  Kind kind = Kind::Decoding;
  platform::gui::TextureId texture;
  platform::gui::Vec2 size;
};
using MotionFrames =
    std::function<std::optional<MotionFrame>(platform::gui::Ui&, const std::filesystem::path&, platform::gui::Rect)>;

struct AlbumRowInput {
  float spacing = 3;
  std::span<const archive::StoredMessage* const> messages;  // one or two
  float tile = 80;
  std::size_t row = 0;
  const MotionFrames* frames = nullptr;  // none: clips show their control only
};

// The side of a tile in a bubble `available` points wide: max((min(available, 320) - 3) / 2, 80).
[[nodiscard]] float album_tile_size(float available);
// The screen reader's "Photo, Open", "Video, Downloading", "Photo, Failed: …".
[[nodiscard]] std::string album_tile_label(const Texts& texts, const archive::StoredMessage& message,
                                           const MediaDownload& download);
// The texture part of a w x h picture that fills a square: its middle square.
[[nodiscard]] platform::gui::Rect square_crop_uv(float width, float height);
// "bytes://thumb-" + the chat id's letters and digits + "-" + key.
[[nodiscard]] std::string thumbnail_uri(std::string_view chat, std::string_view key);
// Hands the bytes to the image loader under `uri` once per context, so one texture serves every frame.
void ensure_thumbnail_bytes(platform::gui::Ui& ui, const std::string& uri, const std::vector<std::uint8_t>& bytes);

void album_row(platform::gui::Ui& ui, const BubbleContext& context, const AlbumRowInput& input,
               std::vector<app::UiAction>& actions, std::vector<AlbumTile>& tiles);
void motion_photo_control(platform::gui::Ui& ui, const BubbleContext& context, const archive::StoredMessage& message,
                          const content::Motion& clip, platform::gui::Rect tile, const MotionFrames* frames,
                          std::vector<app::UiAction>& actions);

}  // namespace velmora::ui::conversation
