// The contents of one message's context menu (the bubble's popup and a search result's menu): the quick
// reaction row, then the rows the message's kind, sender, age, status and file allow. It changes nothing
// itself: every choice becomes UiActions appended to `actions`. It remembers which of its rows comes first
// under the bubble id, for the bubble's keyboard handling.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/gui/layout/ui.h"
#include "velmora/app/state/ui_action.h"
#include "velmora/ui/conversation/bubble_context.h"
#include "velmora/ui/icons.h"

namespace velmora::ui::conversation {

// A further action the list offers for a message while the keyboard drives the menu (interactive replies,
// the replied message, the sender's info).
struct ExtraMenuOption {
  std::string label;
  std::optional<app::UiAction> action;
  bool enabled = true;
  std::optional<std::uint8_t> unavailable;  // 0 to 4
  theme::Icon icon = theme::Icon::Info;
};

// The first row of the menu last drawn for a bubble, kept under the bubble id.
struct MenuFirstRow {
  platform::gui::Id id;
};

// The address "Reply privately" writes to: a group message's phone-number or LID sender, not the user.
[[nodiscard]] std::optional<std::string> private_reply_target(const archive::StoredMessage& message);

// The reason text of an unavailable option, translated.
[[nodiscard]] std::string unavailable_reason_text(const Texts& texts, std::uint8_t reason);

// The text of `copy` with its mentions shown by name (markup stays as typed).
[[nodiscard]] std::string markup_plain_text(std::string_view text,
                                            const std::vector<std::pair<std::string, std::string>>& mentions);

void message_actions_menu(platform::gui::Ui& ui, const BubbleContext& context, const archive::StoredMessage& message,
                          bool from_search, std::vector<app::UiAction>& actions,
                          const std::vector<ExtraMenuOption>& extra = {});

}  // namespace velmora::ui::conversation
