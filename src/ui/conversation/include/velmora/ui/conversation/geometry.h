// The list's geometry apart from the rows: the bubble groups of a chat's loaded messages, a picture fitted
// into a rectangle, a media tile's size and the width of a message's context menu. Pure, UI thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/layout/ui.h"
#include "velmora/archive/records.h"
#include "velmora/ui/conversation/album_notices.h"  // album_group_starts
#include "velmora/ui/conversation/texts.h"

namespace velmora::ui::conversation {

// The picture's size scaled to fit inside `target`, centred; the target itself for an empty picture.
[[nodiscard]] platform::gui::Rect contain_rect(float width, float height, platform::gui::Rect target);
// (width, height) of one media tile: at least 120 wide when there is room, at least 90 tall, never
// upscaled past the picture's own size otherwise.
[[nodiscard]] std::pair<float, float> media_tile_size(const content::Media& media,
                                                      std::optional<std::pair<float, float>> preview,
                                                      float available_width, float available_height);
// One width for every message's menu: the widest label of the whole set, or the quick reaction row.
[[nodiscard]] float context_menu_width(platform::gui::Ui& ui, const Texts& texts,
                                       std::span<const content::Reaction> reactions,
                                       std::span<const std::string> recent);

}  // namespace velmora::ui::conversation
