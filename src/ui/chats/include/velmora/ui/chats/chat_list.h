// The chat list column: its header ("Chats" and the buttons beside it), the list of the current view's chats
// with one 68-point row per chat (picture, title, time, what happened last, unread count and marks), its
// scrolling and the empty states. Drawn from the App each frame; clicks become App actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"
#include "velmora/app/state/app.h"
#include "velmora/ui/icons.h"

namespace velmora::ui::chats {

using Palette = tandrel::theme::Palette;
namespace gui = platform::gui;

inline constexpr float kRowHeight = 68;

// What a chat row shows, worked out from the App before anything is drawn.
struct ChatRowView {
  enum class Line : std::uint8_t { Empty, Typing, Draft, Message };
  std::string title;
  std::string time;  // empty without activity
  Line line = Line::Empty;
  std::string prefix;  // "Draft: ", a group sender's "Ann: ", or empty
  std::string text;    // the line's text after the prefix
  std::optional<theme::Icon> status;  // own last message's ticks (Line::Message only)
  bool status_read = false;           // the ticks in the read colour
  bool status_failed = false;
  bool muted = false;
  bool has_unread = false;
  std::uint32_t badge = 0;  // 0: no count badge
  bool mention = false;
  bool dot = false;  // marked unread without a count
  bool pinned = false;
  bool selected = false;
  std::string accessible_label;
};
[[nodiscard]] ChatRowView chat_row_view(const app::App& app, const archive::ChatRow& chat, std::int64_t now);

// The first name of a sender as the chat list shows it before a group's preview.
[[nodiscard]] std::string sender_short_name(const app::App& app, std::string_view address, const std::string& label);

// The list's offset that brings row `index` into view: unchanged when it is visible already.
[[nodiscard]] float reveal_offset(float offset, float viewport, std::size_t index, float pitch);

// One row inside the region given; queues OpenChat when clicked or activated.
gui::Response chat_row(app::App& app, gui::Ui& ui, const Palette& palette, const archive::ChatRow& chat);

// The empty state of the current view: icon, title and body.
struct EmptyState {
  theme::Icon icon;
  std::string title;
  std::string body;
};
[[nodiscard]] EmptyState empty_state_for(app::App& app);

// The number of the account's locked chats, whatever the view.
[[nodiscard]] std::size_t locked_chat_count(const app::App& app);
// Shown alone while the search text is the chat-lock code: "Locked chats" with their number; a click opens
// them.
gui::Response locked_chats_entry_row(app::App& app, gui::Ui& ui, const Palette& palette);
// "Message yourself": the account's own chat as a person row; nothing without an own address.
std::optional<gui::Response> own_chat_row(app::App& app, gui::Ui& ui, const Palette& palette);

// The body below the header: the chats of the current view, or its empty state.
void chat_list_body(app::App& app, gui::Ui& ui, const Palette& palette);
// The 44-point header row: "Chats" (or "Locked chats") and the New chat button.
void chat_list_header(app::App& app, gui::Ui& ui, const Palette& palette);
// Header and body, filling the region of the column.
void chat_list_column(app::App& app, gui::Ui& ui, const Palette& palette);

}  // namespace velmora::ui::chats
