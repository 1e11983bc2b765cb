// The pieces of the conversation pane around the message list: the empty state without an open chat and the
// pinned-message bar that cycles through the chat's active pins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"
#include "velmora/app/state/app.h"

namespace velmora::ui::conversation {

// The centred mark, "Velmora", the hint and (with the setting on) the shortcut line.
void empty_conversation(app::App& app, platform::gui::Ui& ui, const tandrel::theme::Palette& palette);

// The pins whose expiry lies after `now` (Unix seconds), in list order.
[[nodiscard]] std::vector<archive::PinnedMessageRow> active_pins(std::span<const archive::PinnedMessageRow> pins,
                                                                 std::int64_t now);
// The 44-point bar over the list showing one active pin; a click jumps to it and moves the bar to the next.
// Nothing is drawn without an active pin. Returns whether the bar was drawn.
bool pinned_bar(app::App& app, platform::gui::Ui& ui, const tandrel::theme::Palette& palette,
                const archive::ChatRow& chat, std::int64_t now);

}  // namespace velmora::ui::conversation
