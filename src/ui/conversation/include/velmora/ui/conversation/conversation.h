// The open conversation: the message list (virtualised rows with day pills, sender runs and the unread
// divider), the bubbles and the composer. Drawn from the App each frame; user requests go to App.actions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"
#include "velmora/app/state/app.h"

namespace velmora::ui::conversation {

using Palette = tandrel::theme::Palette;
namespace gui = platform::gui;

// One remembered row height: 0 estimated, 1 measured, 2 stale; the generation of the write.
struct RowHeight {
  std::uint8_t state = 0;
  std::uint64_t generation = 0;
  float height = 0;
};

// The open chat's first unread message as it was when the chat was opened.
struct UnreadMarker {
  std::string id;
  std::uint32_t count = 0;
  bool revealed = false;
};

// What a bubble drew this frame, for hit tests and screen readers.
struct DrawnBubble {
  std::string message_id;
  gui::Rect rect;
  std::string description;
};

// Kept between frames under the message list's id.
struct MessageListState {
  std::string chat;
  std::unordered_map<std::string, RowHeight> heights;
  std::uint64_t generation = 0;
  std::optional<UnreadMarker> unread;
  std::vector<DrawnBubble> drawn;
  std::size_t laid_out = 0;  // rows laid out in the last frame
  // The unread count of a chat as the user opened it (opening reads it at once).
  std::optional<std::pair<std::string, std::uint32_t>> opening;
  // The floating date: the offset and end flag it last saw, and when the list last moved.
  std::optional<float> date_offset;
  bool date_at_end = false;
  std::optional<double> date_last;
};

// The message list's state for the context (created on first use).
[[nodiscard]] std::shared_ptr<MessageListState> message_list_state(gui::Context& ctx);

// Called where a chat is opened from the list: its divider is placed above the unread messages it had.
void note_chat_opening(gui::Context& ctx, const std::string& chat, std::uint32_t unread);

// The pane: message list above, composer below; "Choose a chat" without an open chat.
void conversation(app::App& app, gui::Ui& ui, const Palette& palette);

// The scrolling list of the open chat's loaded messages.
void message_list(app::App& app, gui::Ui& ui, const Palette& palette, const archive::ChatRow& chat);

// The quoted message at the top of a reply, as the bubble shows it.
struct QuoteView {
  std::string name;     // "You" for the user's own message
  std::string text;     // one line of the summary, mentions named
  bool own = false;     // the quoted sender is the user
  std::string chat;     // the chat to jump to: the quote's own, else the open one
  std::string message_id;
};

// The inside of one bubble: sender line, forwarded mark, quote, text, meta row. The description goes to the
// bubble's accessibility node and to `drawn`.
struct BubbleRequest {
  const archive::StoredMessage* message = nullptr;
  bool show_sender = false;
  bool group_chat = false;
  bool hide_read_receipts = false;
  bool starred = false;
  bool pinned = false;
  float max_width = 0;
  std::string sender_name;
  std::string description;
  std::optional<QuoteView> quote;
  std::vector<app::UiAction>* actions = nullptr;  // a click on the quote jumps to it
  std::size_t album = 1;                          // messages in the album the bubble draws
};
void bubble(gui::Ui& ui, const Palette& palette, const BubbleRequest& request);

// The widest the content may be (W) and the width of media and cards (B, at most 320), from the bubble's
// maximum width and the room the layout has; the glass theme keeps a wider inset beside all but bare
// images.
struct WidthLimits {
  float wide = 0;   // W
  float basic = 0;  // B
};
[[nodiscard]] WidthLimits bubble_width_limits(float max_width, float available, bool glass,
                                              const archive::StoredMessage& message);
// The width the quote and the body are given, by content kind, within the limits.
[[nodiscard]] float bubble_content_width(gui::Ui& ui, const Palette& palette, const BubbleRequest& request,
                                         WidthLimits limits);
// A text laid out at 14.5 points and wrapped at W: its widest line, or the last line with the meta row
// beside it when that fits in W; clamped to [B, W].
[[nodiscard]] float bubble_fit_width(gui::Ui& ui, const Palette& palette, std::string_view text, float meta_width,
                                     WidthLimits limits);
// The meta row's width: time, ticks, "edited", "Not sent" and the pin and star marks.
[[nodiscard]] float meta_width(gui::Ui& ui, const Palette& palette, const BubbleRequest& request);
// The content width the bubble's frame wraps: what the content draws at most, within W.
[[nodiscard]] float bubble_width(gui::Ui& ui, const Palette& palette, const BubbleRequest& request);

// The hue in degrees of a sender's name: FNV-1a of the address, 61 for an empty one.
[[nodiscard]] float sender_hue(std::string_view address);
// The quote's name colour: the accent for the user's own message, else the sender's hue moved toward the
// text colour until it reads on the bubble (contrast 3).
[[nodiscard]] gui::Color32 quote_name_colour(const Palette& palette, bool outgoing_bubble, bool quoted_own,
                                             std::string_view quoted_sender);
// The quote block: a tinted frame with a bar at its left, the name over one line of text; a click queues a
// jump to the quoted message.
gui::Response quoted_block(gui::Ui& ui, const Palette& palette, const BubbleRequest& request, float width);

// The composer's row height: the height of "x" at 14.5 points.
[[nodiscard]] float composer_row_height(gui::Ui& ui);
// Removes the send key from the frame's input (plain Enter when Enter sends, else Ctrl+Enter) and says
// whether it was there.
bool take_send_key(gui::Context& ctx, bool enter_sends);
// The multi-line field editing the open chat's draft; queues typing on every change.
gui::Response composer(app::App& app, gui::Ui& ui, const Palette& palette, const archive::ChatRow& chat,
                       float text_height);

}  // namespace velmora::ui::conversation
