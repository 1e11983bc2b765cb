// One row of the message list around its bubble: the disappearing-timer notice as a pill, the avatar column
// of incoming group messages, the bubble's widest width and the reactions under it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"
#include "velmora/archive/records.h"

namespace velmora::ui::conversation {

// "Off", "24 hours", "7 days", "90 days", else the seconds and "s" (not translated).
[[nodiscard]] std::string disappearing_timer_label(const std::function<std::string(std::string_view)>& translate,
                                                   std::uint32_t seconds);
// "{name} turned off disappearing messages" for 0, else "{name} changed the disappearing messages setting to
// {duration}".
[[nodiscard]] std::string timer_notice_text(const std::function<std::string(std::string_view)>& translate,
                                            std::string_view name, std::uint32_t seconds);

inline constexpr float kAvatarColumn = 36;
// The bubble's widest width for the row's available width: 0.95 of it up to 920 for an interactive card with
// items, else 0.72 (0.65 on a glass palette) up to 560; less the avatar column when there is one.
[[nodiscard]] float row_max_bubble_width(float available, const archive::StoredMessage& m, bool glass_bubble,
                                         bool avatar_column);

// Whether the row reserves the avatar column: incoming messages of group chats.
[[nodiscard]] bool has_avatar_column(const archive::ChatRow& chat, const archive::StoredMessage& m);

// Where the reactions of a row are drawn under its bubble (the reactions pieces fill it): one chip per
// emoji with its count, overlapping the bubble's bottom edge.
void reactions_row_slot(platform::gui::Ui& ui, const tandrel::theme::Palette& palette,
                        const archive::StoredMessage& m, bool outgoing);

}  // namespace velmora::ui::conversation
