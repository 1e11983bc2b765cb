// What a message's context menu and its bubble rely on: the fixed label set that sizes the menu, the quick
// reactions at its top, the text "Copy text" copies, the name "Save as…" proposes, the forward action, the
// reply on a double click and the place of the hover action button beside the bubble. UI thread, no state.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gui/layout/response.h"
#include "velmora/app/state/ui_action.h"
#include "velmora/archive/records.h"
#include "velmora/ui/conversation/texts.h"

namespace velmora::ui::conversation {

// The 24 labels every message menu can show, translated, in their fixed order.
[[nodiscard]] std::vector<std::string> context_menu_labels(const Texts& texts);
// Up to six known emoji from `recent`, then the defaults; the user's own reaction appended when missing.
[[nodiscard]] std::vector<std::string> quick_reactions(std::span<const std::string> recent,
                                                       std::span<const content::Reaction> reactions);
// The user's own reaction on the message: the first one from this account.
[[nodiscard]] std::optional<std::string> own_reaction(std::span<const content::Reaction> reactions);
[[nodiscard]] std::optional<std::string> copyable_text(const content::Content& content);
[[nodiscard]] std::string save_as_file_name(const content::Content& content, const std::filesystem::path& stored);
[[nodiscard]] app::UiAction forward_dialog_action(const std::string& chat, const std::string& message_id);
// A double click on a bubble (or its text) replies to the message, except for deletions and call entries.
void reply_on_double_click(const platform::gui::Response& response, const archive::StoredMessage& message,
                           std::vector<app::UiAction>& actions);
// The 26-point square beside the bubble: left of own messages, right of others, inside `visible`.
[[nodiscard]] platform::gui::Rect hover_button_rect(platform::gui::Rect bubble, platform::gui::Rect visible,
                                                    bool own_message);
// A number's shortest decimal form that reads back to it, without exponent or trailing ".0".
[[nodiscard]] std::string shortest_decimal(double value);

}  // namespace velmora::ui::conversation
