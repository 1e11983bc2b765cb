// Reacting to a message: the quick row of round emoji buttons with the plus button (the menu's first row),
// the reaction picker's header and grid, and one row of the reactions list. All only queue UiActions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/gui/layout/ui.h"
#include "velmora/app/state/ui_action.h"
#include "velmora/ui/conversation/bubble_context.h"

namespace velmora::ui::conversation {

// Inside a strip of the caller's width and 34 points.
void quick_reaction_row(platform::gui::Ui& ui, const archive::StoredMessage& message, const BubbleContext& context,
                        const std::optional<std::string>& own, std::vector<app::UiAction>& actions,
                        const std::string& chat);
// "React to message" with the close button at the right.
void reaction_picker_header(platform::gui::Ui& ui, const Texts& texts, std::vector<app::UiAction>& actions,
                            platform::gui::Color32 text, platform::gui::Color32 secondary);
// The emoji the user picked in the picker's grid this frame, sent to the target (taken back when it is the
// own reaction). `messages` are the target chat's loaded messages, when it is loaded.
void reaction_picked(const std::string& chat, const std::string& message_id,
                     const std::vector<archive::StoredMessage>* messages, const std::string& emoji,
                     std::vector<app::UiAction>& actions);
// One reactor: avatar, name (or "You", which takes the reaction back while the chat is writable), emoji.
void reaction_list_row(platform::gui::Ui& ui, const BubbleContext& context, const content::Reaction& reaction,
                       std::vector<app::UiAction>& actions, const archive::StoredMessage& message);

}  // namespace velmora::ui::conversation
